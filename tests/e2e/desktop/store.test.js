// The desktop store back end against the real native SQL, file and path
// services: open, migrate, insert, export, stage, and the swap at the next load.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import Database from "better-sqlite3";
import { startDesktop } from "../../support/desktop.js";

const QUIET = "/robots.txt"; // a built-in file that runs no app code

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
    assert.deepEqual(await exec("SELECT last_insert_rowid() AS id"), [{ id: 19 }]);
    await run("INSERT INTO category_groups (name) VALUES (?)", ["Bills"]);
    assert.deepEqual(await exec("select last_insert_rowid() as id;"), [{ id: 1 }]);
    await run("INSERT INTO budgets (user_id, month, total_income) VALUES (?, ?, ?)", [1, "2025-01-01", 5]);
    assert.deepEqual(await exec("SELECT month, total_income, typeof(user_id) AS t FROM budgets"), [
      { month: "2025-01-01", total_income: 5, t: "integer" },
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
});
