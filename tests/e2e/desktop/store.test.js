// The desktop store back end against the real native SQL, file and path
// services: open, migrate, insert, export, stage, and the swap at the next load.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import Database from "better-sqlite3";
import { appEnv, startDesktop } from "../../support/desktop.js";
import {
  appFile, assertEditsWork, badImports, editsAfterImport, failsToMigrate, goodImports, MIGRATION_FAILURE, structureImports,
} from "../../support/import_files.js";
import { MODEL_MONEY_ANSWERS, modelMoneyChecks } from "../../support/model_money.js";
import { migrations } from "/js/migrations.js";

const QUIET = "/robots.txt"; // a built-in file that runs no app code
const BIN = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
const ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
const STATEMENT_LIMIT_MS = 10000;

// Top-level "Fern Path" windows of the process pid, on the display of env; 0 while
// the display cannot be read whole (xwininfo stops at a window closed during its walk).
function windowsOf(pid, env) {
  const walk = spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8", env });
  if (walk.status !== 0) return 0;
  const tree = walk.stdout;
  let n = 0;
  for (const [, id] of tree.matchAll(/(0x[0-9a-f]+) "Fern Path":/g)) {
    const prop = spawnSync("xprop", ["-id", id, "_NET_WM_PID"], { encoding: "utf8", env }).stdout ?? "";
    if (prop.trim().endsWith(`= ${pid}`)) n += 1;
  }
  return n;
}

let app;
let ready = false;
before(async () => {
  app = await startDesktop();
  await app.goto(QUIET);
  ready = await app.run(() => import("/js/vendor/shell-bindings.js").then((m) => typeof m.SqlDatabase === "function"));
});
after(() => app?.quit());

// One page load of the store, as boot starts it; answers the console lines it wrote.
const boot = () =>
  app.run(async () => {
    const lines = [];
    const { log, warn } = console;
    console.log = console.warn = (...a) => lines.push(a.join(" "));
    try {
      const { initDb } = await import("/js/db.js");
      const { runMigrations } = await import("/js/migrations.js");
      await initDb();
      await runMigrations();
    } finally {
      Object.assign(console, { log, warn });
    }
    return lines;
  });

const exec = (sql, bind = []) => app.run((s, b) => import("/js/db.js").then((db) => db.dbExec(s, b)), sql, bind);
const run = (sql, bind = []) => app.run((s, b) => import("/js/db.js").then((db) => db.dbRun(s, b)), sql, bind);

describe("desktop store on the native SQL service", () => {
  test("open, migrate, insert, export, stage and swap on reload", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    const dbDir = join(app.dirs.config, "com.fernpath.app");
    const dbFile = join(dbDir, "fern-path.db");

    assert.deepEqual(await boot(), ["[migrations] transactions after migrations: 0"]);
    assert.ok(existsSync(dbFile));
    // The last insert was the record of the list's last step.
    assert.deepEqual(await exec("SELECT last_insert_rowid() AS id"), [{ id: migrations.at(-1).version }]);
    await run("INSERT INTO category_groups (name) VALUES (?)", ["Bills"]);
    assert.deepEqual(await exec("select last_insert_rowid() as id;"), [{ id: 1 }]);
    await run("INSERT INTO budgets (user_id, month, total_income) VALUES (?, ?, ?)", [1, "2025-01-01", 5]);
    // An integer reads back as "1" in text, a real as "1.0".
    assert.deepEqual(await exec("SELECT month, total_income, CAST(user_id AS TEXT) AS t FROM budgets"), [
      { month: "2025-01-01", total_income: 5, t: "1" },
    ]);
    const refused = await app.attempt(() => import("/js/db.js").then((db) => db.dbRun("INSERT INTO category_groups (name) VALUES (NULL)")));
    assert.deepEqual(refused, {
      ok: false,
      error: "error returned from database: (code: 1299) NOT NULL constraint failed: category_groups.name",
      errorType: "string",
    });

    // Export: a complete file, no copy left behind.
    const bytes = Uint8Array.from(await app.run(() => import("/js/db.js").then(async (db) => [...(await db.dbExport())])));
    const copyPath = join(app.dirs.root, "exported.db");
    writeFileSync(copyPath, bytes);
    const copy = new Database(copyPath, { readonly: true });
    assert.equal(copy.pragma("integrity_check", { simple: true }), "ok");
    assert.deepEqual(copy.prepare("SELECT name FROM category_groups").pluck().all(), ["Bills"]);
    copy.close();
    assert.deepEqual(readdirSync(dbDir).filter((f) => f.startsWith("export-")), []);

    // Refused import: the data stays.
    const bad = await app.attempt(() => import("/js/db.js").then((db) => db.stageImport(new TextEncoder().encode("x".repeat(4096)).buffer)));
    assert.equal(bad.ok, false);
    assert.equal(existsSync(join(dbDir, "pending_import.db")), false);

    // A valid file replaces the data at the next page load.
    await run("INSERT INTO category_groups (name) VALUES (?)", ["Added after the export"]);
    await app.run((b) => import("/js/db.js").then((db) => db.stageImport(new Uint8Array(b).buffer)), [...bytes]);
    assert.ok(existsSync(join(dbDir, "pending_import.db")));
    await app.goto(QUIET);
    const lines = await boot();
    assert.ok(lines.some((l) => l.startsWith("[db-desktop] applied staged import from ") && l.endsWith("pending_import.db")), lines.join("\n"));
    assert.deepEqual(await exec("SELECT name FROM category_groups ORDER BY id"), [{ name: "Bills" }]);
    assert.equal(existsSync(join(dbDir, "pending_import.db")), false);
    assert.deepEqual(readdirSync(dbDir).filter((f) => f.endsWith(".replaced")), []);
  });

  test("concurrent creates each return their own row", async () => {
    const names = await app.run(async () => {
      const { CategoryGroup } = await import("/js/mvc/models/category_group.js");
      const made = await Promise.all(
        Array.from({ length: 100 }, (_, i) => CategoryGroup.create({ name: `Group ${i}`, position: i })),
      );
      return made.map((group) => group?.name ?? null);
    });
    assert.deepEqual(names, Array.from({ length: 100 }, (_, i) => `Group ${i}`));
  });
});

describe("desktop store imports on the native services", () => {
  const dbDir = () => join(app.dirs.config, "com.fernpath.app");
  const names = async () => (await exec("SELECT name FROM category_groups ORDER BY id")).map((r) => r.name);
  const stage = (bytes) =>
    app.attempt((b) => import("/js/db.js").then((db) => db.stageImport(new Uint8Array(b).buffer)), [...bytes]);
  const storeFiles = () => readdirSync(dbDir()).filter((f) => !/^fern-path\.db(-wal|-shm)?$/.test(f)).sort();
  const refusal = () => app.run(() => import("/js/db.js").then((db) => db.importRefusal()));
  const reload = async () => {
    await app.goto(QUIET);
    return boot();
  };

  test("bad imports are refused with their reasons, nothing is staged, and the data stays", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    await reload();
    await run("DELETE FROM category_groups");
    await run("INSERT INTO category_groups (name) VALUES (?)", ["Keep me"]);
    for (const [what, bytes, message] of badImports()) {
      const answer = await stage(bytes);
      assert.equal(answer.ok, false, what);
      assert.match(answer.error, message, what);
      assert.deepEqual(storeFiles(), [], what);
    }
    await reload();
    assert.deepEqual(await names(), ["Keep me"]);
    assert.equal(await refusal(), null);
  });

  test("an import whose migrations fail: the next start runs on the old data and says why", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    await reload();
    assert.deepEqual(await stage(failsToMigrate()), { ok: true, value: null });
    assert.deepEqual(storeFiles(), ["pending_import.db"]);
    const lines = await reload();
    assert.ok(!lines.some((l) => l.includes("applied staged import")), lines.join("\n"));
    assert.match(await refusal(), MIGRATION_FAILURE);
    assert.deepEqual(await names(), ["Keep me"]);
    assert.deepEqual(storeFiles(), ["refused_import.db"]);
    await reload();
    assert.equal(await refusal(), null);
  });

  test("a start that ended between the renames of a swap leaves files the next start recovers", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    await reload();
    assert.equal((await stage(appFile({ edit: (db) => db.exec("INSERT INTO category_groups (name) VALUES ('Imported')") }))).ok, true);
    // As that start would leave them: the old file moved aside, the new one not yet in.
    await app.run(() => import("/js/vendor/shell-bindings.js").then((m) => m.SqlDatabase.get("sqlite:fern-path.db").close()));
    const main = join(dbDir(), "fern-path.db");
    renameSync(main, `${main}.replaced`);
    assert.equal(existsSync(main), false);

    await reload();
    assert.deepEqual(await names(), ["Keep me"]);
    assert.match(await refusal(), /interrupted/);
    assert.deepEqual(storeFiles(), ["refused_import.db"]);
  });

  // A fresh page on a store whose only groups are `count` acknowledged rows.
  async function onlyGroups(count, prefix) {
    await reload();
    await run("DELETE FROM category_groups");
    const names = Array.from({ length: count }, (_, i) => `${prefix} ${i + 1}`);
    for (const name of names) await run("INSERT INTO category_groups (name) VALUES (?)", [name]);
    return names;
  }

  test("a start that ended with the old file aside and its WAL at the live name keeps every committed row", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    const mine = await onlyGroups(30, "Mine");
    assert.equal((await stage(appFile({ edit: (db) => db.exec("INSERT INTO category_groups (name) VALUES ('Imported')") }))).ok, true);
    // The files as a start killed at that moment leaves them: acknowledged rows
    // in the WAL alone (copied while the store is open), the main file moved aside.
    const main = join(dbDir(), "fern-path.db");
    const files = ["", "-wal", "-shm"].map((c) => [main + c, readFileSync(main + c)]);
    await app.run(() => import("/js/vendor/shell-bindings.js").then((m) => m.SqlDatabase.get("sqlite:fern-path.db").close()));
    for (const [path, bytes] of files) writeFileSync(path, bytes);
    const copy = join(app.dirs.root, "bare.db");
    writeFileSync(copy, files[0][1]);
    const bare = new Database(copy, { readonly: true });
    assert.equal(bare.prepare("SELECT count(*) FROM category_groups WHERE name LIKE 'Mine %'").pluck().get(), 0, "the rows are in the WAL");
    bare.close();
    renameSync(main, `${main}.replaced`);

    await reload();
    assert.deepEqual(await names(), mine);
    assert.match(await refusal(), /interrupted/);
    assert.deepEqual(storeFiles(), ["refused_import.db"]);
    await reload();
    assert.deepEqual(await names(), mine);
    assert.equal(await refusal(), null);
  });

  test("a file under the staged name that the app did not check is refused at the start; the data stays", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    const mine = await onlyGroups(80, "Row");
    const [, foreign] = badImports().find(([what]) => /another program/.test(what));
    // [what lies there, its bytes, the reason given]
    const cases = [
      ["an empty file", new Uint8Array(0), /^the file waiting to be imported cannot be used: the file is too short/],
      ["another program's database", foreign, /^the file waiting to be imported cannot be used: the file is not a Fern Path database/],
    ];
    for (const [what, bytes, reason] of cases) {
      writeFileSync(join(dbDir(), "pending_import.db"), bytes);
      await reload();
      assert.match((await refusal()) ?? "", reason, what);
      assert.deepEqual(await names(), mine, what);
      assert.deepEqual(storeFiles(), ["refused_import.db"], what);
    }
  });

  test("files this app made at this schema version or an older one are staged, and one with rows comes in", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    await reload();
    const goods = goodImports();
    for (const [what, bytes] of [...goods.slice(1), goods[0]]) {
      assert.deepEqual(await stage(bytes), { ok: true, value: null }, what);
      assert.deepEqual(storeFiles().filter((f) => f !== "refused_import.db"), ["pending_import.db"], what);
    }
    await reload();
    assert.deepEqual(await names(), ["Good"]);
    assert.equal(await refusal(), null);
  });

  test("an import brings the file's rows and never its structure: glued constraints, far ids, swapped index roots", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    const schema = () => exec("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    await reload();
    const ours = await schema();
    // One glue character here; the store tests in Node take every one to the same back end.
    const cases = structureImports().filter(([what]) => !/^U\+(?!00A0)/.test(what));
    for (const [what, bytes, refused, transactions] of cases) {
      const answer = await stage(bytes);
      if (refused) {
        assert.equal(answer.ok, false, what);
        assert.match(answer.error, refused, what);
        assert.ok(!storeFiles().includes("pending_import.db"), `${what}: nothing staged`);
        continue;
      }
      assert.deepEqual(answer, { ok: true, value: null }, what);
      await reload();
      assert.equal(await refusal(), null, what);
      assert.deepEqual(await schema(), ours, `${what}: the app's own schema`);
      assert.deepEqual((await exec("SELECT name FROM transactions ORDER BY id")).map((r) => r.name), transactions, what);
      assertEditsWork(assert, await app.run(editsAfterImport), what);
    }
  });

  test("the models refuse amounts that are not money, and sums come back in whole cents", async (t) => {
    if (!ready) return t.skip("the shell bindings have no SQL exports in this build");
    await reload();
    assert.deepEqual(await app.run(modelMoneyChecks), MODEL_MONEY_ANSWERS);
  });
});

describe("desktop store under a statement that never ends", () => {
  // Ends the app: keep it last.
  test("an endless statement is stopped in time; a reload and the exit do not wait for it; a relaunch opens", async () => {
    const stopped = await app.attempt((q) => import("/js/db.js").then((db) => db.dbExec(q)), ENDLESS);
    assert.deepEqual(stopped, {
      ok: false,
      error: "error returned from database: (code: 9) the statement took too long and was stopped after 10 seconds",
      errorType: "string",
    });
    assert.deepEqual(await exec("SELECT 1 AS one"), [{ one: 1 }]);

    // Left running, each time well inside its own time limit.
    const leaveRunning = () =>
      app.run((q) => {
        import("/js/db.js").then((db) => db.dbExec(q)).catch(() => {});
        return true;
      }, ENDLESS);

    const groups = await exec("SELECT count(*) AS n FROM category_groups");
    await leaveRunning();
    // Time for the statement to get going on its worker: the page cannot see when it has.
    await sleep(300);
    let began = Date.now();
    await app.goto(QUIET);
    await boot();
    assert.ok(Date.now() - began < STATEMENT_LIMIT_MS - 2000, `the reload took ${Date.now() - began} ms`);
    assert.deepEqual(await exec("SELECT count(*) AS n FROM category_groups"), groups);

    const env = appEnv(app);
    await leaveRunning();
    await sleep(300); // as above
    began = Date.now();
    app.run(() => {
      window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: "main" });
      return true;
    }).catch(() => {});
    assert.equal(await app.appExit(STATEMENT_LIMIT_MS - 2000), 0, "the exit waited for the statement");

    // A hung first instance would take the launch over: it would exit 0 with no window.
    const relaunch = spawn(BIN, [], { env, stdio: "ignore", detached: true });
    let exited = null;
    relaunch.on("exit", (code, signal) => (exited = signal ?? code));
    try {
      let windows = 0;
      for (const end = Date.now() + 30000; Date.now() < end && exited === null && windows === 0; ) {
        await sleep(200);
        windows = windowsOf(relaunch.pid, env);
      }
      assert.equal(exited, null, "the relaunch ended");
      assert.equal(windows, 1);
    } finally {
      try {
        process.kill(-relaunch.pid, "SIGKILL");
      } catch {
        // gone
      }
    }
  });
});
