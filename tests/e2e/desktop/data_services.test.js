// The shell bindings' SQL, file and path exports over the real page bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { startDesktop } from "../../support/desktop.js";

const QUIET = "/robots.txt"; // a built-in file that runs no app code
const ID = "com.fernpath.app";

let app;
before(async () => {
  app = await startDesktop();
  await app.goto(QUIET);
});
after(() => app?.quit());

const bindings = (fn, ...args) =>
  app.attempt(
    (src, a) => import("/js/vendor/shell-bindings.js").then((m) => new Function("m", "a", `return (${src})(m, ...a)`)(m, a)),
    fn.toString(),
    args,
  );

describe("SQL, file and path exports on the desktop", () => {
  test("directories and join", async () => {
    assert.deepEqual(await bindings((m) => m.appConfigDir()), { ok: true, value: join(app.dirs.config, ID) });
    assert.deepEqual(await bindings((m) => m.appDataDir()), { ok: true, value: join(app.dirs.data, ID) });
    assert.deepEqual(await bindings((m) => m.join("/a/", "b", "../c", "d.db")), { ok: true, value: "/a/c/d.db" });
  });

  test("rows keep their column order; execute answers counts and ids; close", async () => {
    const r = await bindings(async (m) => {
      const db = await m.SqlDatabase.load("sqlite:bindings.db");
      const rows = await db.select("SELECT 1 AS z, NULL AS y, 'x' AS x, 2.5 AS w");
      await db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
      const inserted = await db.execute("INSERT INTO t (v) VALUES (?), (?)", [5, true]);
      const stored = await db.select("SELECT v FROM t ORDER BY id");
      const closed = await db.close("sqlite:bindings.db");
      const after = await m.SqlDatabase.get("sqlite:bindings.db").select("SELECT 1").catch((e) => e);
      return { path: db.path, keys: Object.keys(rows[0]), rows, inserted, stored, closed, after };
    });
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value, {
      path: "sqlite:bindings.db",
      keys: ["z", "y", "x", "w"],
      rows: [{ z: 1, y: null, x: "x", w: 2.5 }],
      inserted: { rowsAffected: 2, lastInsertId: 2 },
      stored: [{ v: "5.0" }, { v: "true" }],
      closed: true,
      after: "attempted to acquire a connection on a closed pool",
    });
    assert.deepEqual(await bindings((m) => m.SqlDatabase.get("sqlite:never.db").select("SELECT 1")), {
      ok: false,
      error: "database sqlite:never.db not loaded",
      errorType: "string",
    });
  });

  test("statements that would reach native memory or end at a NUL are refused; text keeps its NULs", async () => {
    const r = await bindings(async (m) => {
      const db = await m.SqlDatabase.load("sqlite:guards.db");
      await db.execute("CREATE TABLE n (v TEXT)");
      const refused = [];
      for (const q of [
        "SELECT fts3_tokenizer('simple') AS p",
        "SELECT fts3_tokenizer('evil', x'4141414141414141')",
        "CREATE VIRTUAL TABLE f USING fts3(tokenize=evil)",
        "SELECT 8 AS x\0; DELETE FROM n",
      ])
        refused.push(await db.execute(q).then((v) => ({ ran: v }), (e) => e));
      await db.execute("INSERT INTO n VALUES (?)", ["a\0b"]);
      return { refused, back: await db.select("SELECT v, length(CAST(v AS BLOB)) AS bytes FROM n") };
    });
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value, {
      refused: [
        "error returned from database: (code: 1) not authorized to use function: fts3_tokenizer",
        "error returned from database: (code: 1) not authorized to use function: fts3_tokenizer",
        "error returned from database: (code: 1) unknown tokenizer: evil",
        "the query holds a NUL character; SQL text cannot contain one",
      ],
      back: [{ v: "a\0b", bytes: 3 }],
    });
    assert.ok(app.alive());
  });

  test("raw bytes round trip with the requested mode; refusals are plain texts", async () => {
    const dir = join(app.dirs.data, ID);
    const r = await bindings(async (m, d) => {
      await m.mkdir(d, { recursive: true });
      const path = await m.join(d, "a b%#.bin");
      const bytes = Uint8Array.from({ length: 512 }, (_, i) => (i * 7) % 256);
      await m.writeFile(path, bytes, { mode: 0o600 });
      const back = await m.readFile(path);
      await m.rename(path, `${path}.moved`);
      const moved = [await m.exists(path), await m.exists(`${path}.moved`)];
      return { same: back.length === bytes.length && back.every((b, i) => b === bytes[i]), isU8: back instanceof Uint8Array, moved };
    }, dir);
    assert.deepEqual(r, { ok: true, value: { same: true, isU8: true, moved: [false, true] } });
    const file = join(dir, "a b%#.bin.moved");
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(readFileSync(file)[3], 21);
    assert.deepEqual(await bindings((m, p) => m.remove(p), file), { ok: true, value: null });

    for (const [fn, path] of [
      [(m, p) => m.readFile(p), "/etc/hostname"],
      [(m, p) => m.writeFile(p, new Uint8Array([1])), join(app.dirs.home, "x.txt")],
      [(m, p) => m.exists(p), `${join(app.dirs.config, ID)}-other/x`],
    ]) {
      assert.deepEqual(await bindings(fn, path), { ok: false, error: `forbidden path: ${path}`, errorType: "string" });
    }
  });
});
