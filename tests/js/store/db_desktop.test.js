// The desktop back end over a stand-in of the shell's SQL, file and path
// services (real SQLite files, two pooled connections, the service's texts).
import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, lstatSync, readFileSync, readdirSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import Database from "better-sqlite3";
import { installFakeBridge } from "../../support/fake_bridge.js";

const bridge = installFakeBridge();
const { initDb, dbExec, dbRun, importRefusal, stageImport } = await import("/js/db.js");
const { runMigrations, migrations } = await import("/js/migrations.js");
const { createDesktopDb, sqliteFileProblem } = await import("/js/db-desktop.js");
const {
  appFile, assertEditsWork, badImports, companionOfAnotherFile, editsAfterImport, failsToMigrate, goodImports, MIGRATION_FAILURE,
  structureImports,
} = await import("../../support/import_files.js");
const { definitionOf, importProblem } = await import("/js/import_check.js");

const dbFile = () => join(bridge.configDir, "fern-path.db");
const pendingFile = () => join(bridge.configDir, "pending_import.db");
const sqlCalls = () => bridge.calls.filter((c) => c.cmd.startsWith("plugin:sql|"));

async function quiet(fn) {
  const { log, warn } = console;
  const lines = [];
  console.log = console.warn = (...a) => lines.push(a);
  try {
    await fn();
  } finally {
    Object.assign(console, { log, warn });
  }
  return lines;
}

async function migrate(db) {
  await db.run(migrations[0].up);
  const have = new Set((await db.exec("SELECT version FROM schema_migrations")).map((r) => String(r.version)));
  for (const m of migrations) {
    if (have.has(String(m.version))) continue;
    if (!(m.present && (await db.exec(m.present)).length)) await db.run(m.up);
    await db.run("INSERT INTO schema_migrations (version) VALUES (?)", [m.version]);
  }
}

// One page load: a new back end, opened and brought to the current schema, a
// staged file checked and an import on trial verified by the migrations as the facade does it (the facade
// of this process is bound to its first back end).
async function pageLoad() {
  const db = createDesktopDb();
  let result;
  const errors = [];
  const { error } = console;
  console.error = (...a) => errors.push(a);
  try {
    const lines = await quiet(async () => {
      result = await db.init({ check: importProblem, verify: () => migrate(db) });
    });
    await quiet(() => migrate(db));
    return { db, lines, result, errors };
  } finally {
    console.error = error;
  }
}

const configFiles = () => readdirSync(bridge.configDir).sort();
const groupNames = async (db) => (await db.exec("SELECT name FROM category_groups ORDER BY id")).map((r) => r.name);

// The start after a crash in a swap: the rows it keeps, why it refused the
// import if it did, and nothing of the swap left beside the database.
async function startsAfterTheCrash(what, names, refusal) {
  const { db, result } = await pageLoad();
  assert.deepEqual(await groupNames(db), names, what);
  if (refusal) assert.match(result.refusedImport, refusal, what);
  else assert.deepEqual(result, {}, what);
  assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db") && f !== "refused_import.db"), [], what);
  assert.deepEqual(configFiles().filter((f) => f.endsWith(".replaced")), [], what);
}

async function seededFile(rows) {
  const path = join(bridge.root, `seed-${Math.random().toString(36).slice(2)}.db`);
  const d = new Database(path);
  d.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  for (const v of rows) d.prepare("INSERT INTO t (v) VALUES (?)").run(v);
  d.close();
  return path;
}

describe("facade on the desktop", () => {
  test("picks the desktop back end, opens fern-path.db in the config directory and migrates it", async () => {
    await initDb();
    assert.deepEqual(sqlCalls()[0], { cmd: "plugin:sql|load", args: { db: "sqlite:fern-path.db" }, options: undefined });
    await quiet(runMigrations);
    assert.ok(existsSync(dbFile()));
    await dbRun("INSERT INTO category_groups (name) VALUES (?)", ["Bills"]);
    assert.deepEqual(await dbExec("SELECT id, name, position FROM category_groups"), [{ id: 1, name: "Bills", position: 0 }]);
    await assert.rejects(dbRun("INSERT INTO category_groups (name) VALUES (?)", [null]), (err) => {
      assert.equal(err, "error returned from database: (code: 1299) NOT NULL constraint failed: category_groups.name");
      return true;
    });
  });
});

describe("desktop back end", () => {
  beforeEach(() => bridge.reset());

  test("values bind as the service binds them and rows come back typed", async () => {
    const { db } = await pageLoad();
    await db.run("CREATE TABLE b (t TEXT, i INTEGER, r REAL)");
    await db.run("INSERT INTO b VALUES (?, ?, ?)", [5, 5, 5]);
    await db.run("INSERT INTO b VALUES (?, ?, ?)", [true, false, null]);
    assert.deepEqual(await db.exec("SELECT t, typeof(i) AS ti, r FROM b"), [
      { t: "5.0", ti: "integer", r: 5 },
      { t: "true", ti: "text", r: null },
    ]);
    const [row] = await db.exec("SELECT 1 AS a, NULL AS b, 'x' AS c, 2.5 AS d");
    assert.deepEqual(Object.entries(row), [["a", 1], ["b", null], ["c", "x"], ["d", 2.5]]);
  });

  test("the id query: null before the first run, then answered from memory in its spellings", async () => {
    const db = createDesktopDb();
    await db.init();
    assert.deepEqual(await db.exec("SELECT last_insert_rowid() AS id"), [{ id: null }]);
    await db.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    await db.run("INSERT INTO t (v) VALUES (?)", ["a"]);
    await db.run("INSERT INTO t (v) VALUES (?)", ["b"]);

    const before = sqlCalls().length;
    for (const q of [
      "SELECT last_insert_rowid() AS id",
      "select last_insert_rowid() as id;",
      "  SeLeCt\n\tLAST_INSERT_ROWID()   aS  ID  ;  ",
      "\nselect last_insert_rowid() as id\n",
    ]) {
      assert.deepEqual(await db.exec(q), [{ id: 2 }], q);
    }
    assert.equal(sqlCalls().length, before, "no query reaches the database");

    for (const q of [
      "SELECT last_insert_rowid() AS rowid",
      "SELECT last_insert_rowid() AS id FROM t",
      "SELECT last_insert_rowid () AS id",
      "SELECTlast_insert_rowid() AS id",
      "SELECT last_insert_rowid() AS id;;",
    ]) {
      await db.exec(q).catch(() => {});
    }
    assert.equal(sqlCalls().length, before + 5, "near-misses go to the database");
    // The pool spreads statements: through SQL the id depends on the connection.
    const [{ id: viaSql }] = await db.exec("SELECT last_insert_rowid() AS id FROM t LIMIT 1");
    assert.equal(typeof viaSql, "number");
  });

  test("an UPDATE replaces the kept id with what the service reports; a failure keeps it", async () => {
    const db = createDesktopDb();
    await db.init();
    await db.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"); // connection A
    await db.run("INSERT INTO t (v) VALUES (?)", ["a"]); // B
    await db.run("INSERT INTO t (v) VALUES (?)", ["b"]); // A: id 2
    await db.run("INSERT INTO t (v) VALUES (?)", ["c"]); // B: id 3
    await assert.rejects(db.run("INSERT INTO t (v) VALUES (?)", [null])); // A
    assert.deepEqual(await db.exec("SELECT last_insert_rowid() AS id"), [{ id: 3 }]);
    await db.exec("SELECT 1"); // B
    await db.run("UPDATE t SET v = ? WHERE id = ?", ["z", 1]); // A, whose last insert was id 2
    assert.deepEqual(await db.exec("SELECT last_insert_rowid() AS id"), [{ id: 2 }]);
  });

  test("export: a complete file holding the data, through VACUUM INTO with the path bound, no copy left", async () => {
    bridge.reset({ prefix: "fern-o'brien-" });
    const { db } = await pageLoad();
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Bills"]);
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Fun"]);
    const bytes = await db.export();
    assert.ok(bytes instanceof Uint8Array);
    assert.equal(sqliteFileProblem(bytes), null);

    const vacuum = sqlCalls().find((c) => /VACUUM/i.test(c.args.query));
    assert.equal(vacuum.args.query, "VACUUM INTO ?");
    assert.match(vacuum.args.values[0], /o'brien.*\/export-\d+-[0-9a-z]+\.db$/);
    assert.deepEqual(await db.exec("SELECT last_insert_rowid() AS id"), [{ id: 2 }], "export leaves the kept id alone");

    const copy = join(bridge.root, "exported.db");
    writeFileSync(copy, bytes);
    const check = new Database(copy, { readonly: true });
    assert.equal(check.pragma("integrity_check", { simple: true }), "ok");
    assert.deepEqual(check.prepare("SELECT name FROM category_groups ORDER BY id").pluck().all(), ["Bills", "Fun"]);
    check.close();
    assert.deepEqual(readdirSync(bridge.configDir).filter((f) => f.startsWith("export-")), []);
  });

  test("export: a failed read rejects and still removes the copy", async () => {
    const { db } = await pageLoad();
    bridge.failNext("plugin:fs|read_file", "failed to open file at path: x with error: denied");
    await assert.rejects(db.export(), (err) => err === "failed to open file at path: x with error: denied");
    assert.deepEqual(readdirSync(bridge.configDir).filter((f) => f.startsWith("export-")), []);
  });

  test("stageImport refuses what is not a complete SQLite file and keeps the current data", async () => {
    const { db } = await pageLoad();
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Keep me"]);
    const good = await db.export();
    const cases = [
      ["text", new TextEncoder().encode("name,amount\n" + "Coffee,4.50\n".repeat(40)), /not an SQLite database/],
      ["empty", new Uint8Array(0), /too short/],
      ["truncated", good.slice(0, good.length - 1024), /incomplete or damaged/],
      ["bad page size", Uint8Array.from(good, (b, i) => (i === 16 ? 3 : i === 17 ? 0 : b)), /page size/],
    ];
    for (const [label, bytes, message] of cases) {
      await assert.rejects(db.stageImport(bytes), message, label);
    }
    assert.equal(existsSync(pendingFile()), false);
    const { db: next } = await pageLoad();
    assert.deepEqual(await next.exec("SELECT name FROM category_groups"), [{ name: "Keep me" }]);
  });

  test("a staged file replaces the database at the next start, companions removed, nothing left staged", async () => {
    const { db } = await pageLoad();
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Old"]);
    const seed = await seededFile(["imported"]);
    await db.stageImport(readFileSync(seed).buffer); // an ArrayBuffer, as the Data screen passes it
    assert.ok(existsSync(pendingFile()));
    assert.deepEqual(await db.exec("SELECT name FROM category_groups"), [{ name: "Old" }], "the open database is untouched");

    // A stale companion of the old database must never meet the imported one.
    writeFileSync(`${dbFile()}-shm`, "stale");
    copyFileSync(seed, `${dbFile()}-wal`);
    bridge.calls.length = 0;

    const next = createDesktopDb();
    const lines = await quiet(() => next.init());
    const order = bridge.calls.map((c) => c.cmd);
    assert.ok(order.indexOf("plugin:sql|close") < order.indexOf("plugin:sql|load"));
    assert.deepEqual(bridge.calls.find((c) => c.cmd === "plugin:sql|close").args, {});
    assert.deepEqual(lines.at(-1), ["[db-desktop] applied staged import from", pendingFile()]);
    assert.deepEqual(await next.exec("SELECT v FROM t"), [{ v: "imported" }]);
    assert.deepEqual(readdirSync(bridge.configDir).filter((f) => f !== "fern-path.db" && !/^fern-path\.db-(wal|shm)$/.test(f)), []);
  });

  test("a failed swap puts the old files back, keeps the staged file and fails init clearly", async () => {
    const { db } = await pageLoad();
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Old"]);
    await db.stageImport(readFileSync(await seededFile(["imported"])));
    bridge.failNext("plugin:fs|rename", "failed to rename: disk on fire", (args) => args.oldPath === pendingFile());
    await assert.rejects(createDesktopDb().init(), /could not apply the staged import \(failed to rename: disk on fire\); it stays staged at .*pending_import\.db/);
    assert.ok(existsSync(pendingFile()));
    assert.ok(existsSync(dbFile()));
    assert.deepEqual(readdirSync(bridge.configDir).filter((f) => f.endsWith(".replaced")), []);

    // The old data is intact; a later start completes the swap.
    const check = new Database(dbFile(), { readonly: true });
    assert.deepEqual(check.prepare("SELECT name FROM category_groups").pluck().all(), ["Old"]);
    check.close();
    const later = createDesktopDb();
    await quiet(() => later.init());
    assert.deepEqual(await later.exec("SELECT v FROM t"), [{ v: "imported" }]);
  });

  test("a start without a staged file closes nothing and touches no file before the load", async () => {
    await pageLoad();
    bridge.calls.length = 0;
    await createDesktopDb().init();
    const beforeLoad = bridge.calls.slice(0, bridge.calls.findIndex((c) => c.cmd === "plugin:sql|load"));
    assert.deepEqual(
      [...new Set(beforeLoad.map((c) => c.cmd))].sort(),
      ["plugin:fs|exists", "plugin:path|join", "plugin:path|resolve_directory"],
    );
  });

  test("bad imports are refused as a whole through the facade: nothing staged, no copy left, the data stays", async () => {
    const { db } = await pageLoad();
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Keep me"]);
    for (const [what, bytes, message] of badImports()) {
      await assert.rejects(stageImport(bytes), message, what);
      assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), [], what);
    }
    // Older files are fine (the migrations bring them up), and so are 64 KiB pages
    // and SQLite's own tables (the AUTOINCREMENT counters, ANALYZE's statistics).
    await stageImport(appFile({ upTo: 18 }));
    await stageImport(appFile({ edit: (d) => (d.exec("INSERT INTO category_groups (name) VALUES ('x')"), d.exec("ANALYZE")) }));
    const big = new Database(":memory:");
    big.pragma("page_size = 65536");
    big.exec(migrations[0].up);
    big.exec("INSERT INTO schema_migrations (version) VALUES (1)");
    const wide = big.serialize();
    big.close();
    assert.deepEqual([wide[16], wide[17], wide.length % 65536], [0, 1, 0]);
    assert.equal(sqliteFileProblem(wide), null);
    await stageImport(wide);
    assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), ["pending_import.db"]);
    assert.deepEqual(await groupNames((await pageLoad()).db), []);
  });

  test("files this app made at any schema version are staged, and the start after one brings it to this version's schema", async () => {
    await pageLoad();
    const older = migrations.map((m, i) => [`a file at the steps up to version ${m.version}`, appFile({ upTo: i + 1 })]);
    for (const [what, bytes] of [...older, ...goodImports()]) {
      await assert.doesNotReject(stageImport(bytes), what);
      assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), ["pending_import.db"], what);
    }
    const [, beforeOriginalDate] = goodImports().find(([what]) => /before original_date/.test(what));
    await stageImport(beforeOriginalDate);
    const { db } = await pageLoad();
    assert.deepEqual(await groupNames(db), ["Good"]);
    const schemaOf = (rows) => rows.map((r) => `${r.type} ${r.name} ${r.sql?.replace(/\s+/g, " ")}`).sort();
    const fresh = new Database(Buffer.from(appFile()));
    const current = fresh.prepare("SELECT type, name, sql FROM sqlite_master").all();
    fresh.close();
    assert.deepEqual(schemaOf(await db.exec("SELECT type, name, sql FROM sqlite_master")), schemaOf(current));
  });

  test("an import brings the file's rows and never its structure: glued constraints, far ids, swapped index roots", async () => {
    const fresh = new Database(Buffer.from(appFile()));
    const ours = fresh.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name").all();
    fresh.close();
    // Page loads through the facade, which the models use.
    const start = () => quiet(async () => (await initDb(), await runMigrations()));
    for (const [what, bytes, refusal, transactions] of structureImports()) {
      bridge.reset();
      await start();
      const refused = await stageImport(bytes).then(() => null, (err) => err.message);
      if (refusal) {
        assert.match(refused ?? "staged", refusal, what);
        assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), [], what);
        continue;
      }
      assert.equal(refused, null, what);
      await start();
      assert.equal(importRefusal(), null, what);
      assert.deepEqual(await dbExec("SELECT type, name, sql FROM sqlite_master ORDER BY name"), ours, `${what}: the app's own schema`);
      assert.deepEqual((await dbExec("SELECT name FROM transactions ORDER BY id")).map((r) => r.name), transactions, what);
      assertEditsWork(assert, await editsAfterImport(), what);
    }
  });

  test("an import whose migrations fail: the old data comes back, the file is kept as refused, and the start says why", async () => {
    const { db } = await pageLoad();
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Old"]);
    await stageImport(failsToMigrate());

    const { db: next, result, errors } = await pageLoad();
    assert.match(result.refusedImport, MIGRATION_FAILURE);
    assert.match(String(errors[0]), /refused the imported database/);
    assert.deepEqual(await groupNames(next), ["Old"]);
    assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), ["refused_import.db"]);
    const kept = new Database(join(bridge.configDir, "refused_import.db"), { readonly: true });
    assert.deepEqual(kept.prepare("SELECT name FROM category_groups").pluck().all(), ["From the bad file"]);
    kept.close();

    // Later starts are ordinary ones on the old data.
    const later = await pageLoad();
    assert.deepEqual(later.result, {});
    assert.deepEqual(await groupNames(later.db), ["Old"]);

    // A damaged file staged without the check (as an older version staged it) cannot even open.
    const [, zeroed] = badImports()[0];
    writeFileSync(pendingFile(), zeroed);
    const damaged = await pageLoad();
    assert.match(damaged.result.refusedImport, /malformed/);
    assert.deepEqual(await groupNames(damaged.db), ["Old"]);
    assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), ["refused_import.db"]);
  });

  test("files left by a start that ended in the middle of a swap are sorted out at the next start", async () => {
    let main;
    let aside;
    // [what, leave the files as that moment would, the data the next start runs on, its refusal]
    const cases = [
      ["after the old file was moved aside, before the new one came in",
        () => renameSync(main, aside), ["Old"], /interrupted/],
      ["after the new file came in, before it was migrated",
        () => (renameSync(main, aside), renameSync(pendingFile(), main)), ["Imported"], null],
      ["after the new file came in, when it cannot migrate",
        () => (renameSync(main, aside), writeFileSync(pendingFile(), failsToMigrate()), renameSync(pendingFile(), main)), ["Old"], MIGRATION_FAILURE],
      ["with the old file aside and nothing in its place",
        () => (renameSync(main, aside), rmSync(pendingFile())), ["Old"], null],
    ];
    for (const [what, crash, names, refusal] of cases) {
      bridge.reset();
      [main, aside] = [dbFile(), `${dbFile()}.replaced`];
      const { db } = await pageLoad();
      await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Old"]);
      await stageImport(appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Imported')") }));
      bridge.closeAll();
      crash();

      await startsAfterTheCrash(what, names, refusal);
    }
  });

  test("a start that ended at any step of a swap loses none of the rows still in the WAL", async () => {
    const A = (c = "") => `${dbFile()}${c}.replaced`;
    const L = (c = "") => `${dbFile()}${c}`;
    const R = (c = "") => join(bridge.configDir, `refused_import.db${c}`);
    const S = () => pendingFile();
    const old = Array.from({ length: 30 }, (_, i) => `Old ${i + 1}`);
    // [the step the start ended after, the files as it left them, the data the next start runs on, its refusal]
    const cases = [
      ["nothing yet (the staged file waits)", () => {}, ["Imported"], null],
      ["the old file moved aside, its WAL not yet", () => renameSync(L(), A()), old, /interrupted/],
      ["the old file and its WAL moved aside, not its index", () => (renameSync(L(), A()), renameSync(L("-wal"), A("-wal"))), old, /interrupted/],
      ["the old file and both companions moved aside", () => {
        renameSync(L(), A());
        renameSync(L("-wal"), A("-wal"));
        renameSync(L("-shm"), A("-shm"));
      }, old, /interrupted/],
      ["the staged file renamed in", () => {
        renameSync(L(), A());
        renameSync(L("-wal"), A("-wal"));
        renameSync(L("-shm"), A("-shm"));
        renameSync(S(), L());
      }, ["Imported"], null],
      ["a refused import moved out, its WAL not yet", () => {
        // The old file went aside whole; the import's WAL still holds its own commits.
        const fold = new Database(L());
        fold.prepare("SELECT count(*) FROM category_groups").get();
        fold.close();
        assert.equal(existsSync(L("-wal")), false);
        renameSync(L(), A());
        const imported = join(bridge.root, "imported.db");
        copyFileSync(S(), imported);
        const d = new Database(imported);
        d.pragma("journal_mode = WAL");
        d.pragma("wal_autocheckpoint = 0");
        d.exec("INSERT INTO category_groups (name) VALUES ('Imported later')");
        copyFileSync(`${imported}-wal`, L("-wal"));
        d.close();
        renameSync(S(), R());
      }, old, null],
    ];
    for (const [what, crash, names, refusal] of cases) {
      bridge.reset();
      const { db } = await pageLoad();
      for (const name of old) await db.run("INSERT INTO category_groups (name) VALUES (?)", [name]);
      await stageImport(appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Imported')") }));
      // As a killed start leaves them: the committed rows are in the WAL alone.
      const [file, wal, shm] = [L(), L("-wal"), L("-shm")].map((f) => readFileSync(f));
      bridge.closeAll();
      writeFileSync(L(), file);
      writeFileSync(L("-wal"), wal);
      writeFileSync(L("-shm"), shm);
      const barePath = join(bridge.root, "bare.db");
      writeFileSync(barePath, file);
      const bare = new Database(barePath, { readonly: true });
      const inFile = bare.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'category_groups'").pluck().get()
        ? bare.prepare("SELECT count(*) FROM category_groups").pluck().get()
        : 0;
      assert.equal(inFile, 0, "the fixture's rows are in its WAL alone");
      bare.close();
      crash();

      await startsAfterTheCrash(what, names, refusal);
      // And the start after it is an ordinary one on the same data.
      const { db: later, result: again } = await pageLoad();
      assert.deepEqual(await groupNames(later), names, what);
      assert.deepEqual(again, {}, what);
    }
  });

  test("a staged file that is not one the app checked is refused at the start; the data stays and the start says why", async () => {
    // [what lies under the staged name, its bytes, the refusal]
    const cases = [
      ["an empty file", new Uint8Array(0), /the file waiting to be imported cannot be used: the file is too short/],
      ["text", new TextEncoder().encode("name,amount\n".repeat(40)), /cannot be used: the file is not an SQLite database/],
      ["another program's SQLite file", (() => {
        const d = new Database(":memory:");
        d.exec("CREATE TABLE notes (body TEXT)");
        const bytes = d.serialize();
        d.close();
        return bytes;
      })(), /cannot be used: the file is not a Fern Path database/],
      ["a Fern Path file with a hostile trigger", badImports().find(([w]) => /triggers/.test(w))[1], /cannot be used: the file holds schema objects/],
    ];
    for (const [what, bytes, refusal] of cases) {
      bridge.reset();
      const { db } = await pageLoad();
      for (let i = 0; i < 80; i++) await db.run("INSERT INTO category_groups (name) VALUES (?)", [`Mine ${i}`]);
      writeFileSync(pendingFile(), bytes);

      const { db: next, result } = await pageLoad();
      assert.match(result.refusedImport ?? "", refusal, what);
      assert.equal((await groupNames(next)).length, 80, what);
      assert.equal(existsSync(pendingFile()), false, what);
      assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), ["refused_import.db"], what);
      const later = await pageLoad();
      assert.deepEqual(later.result, {}, what);
    }
  });

  test("what another file left under the check name is not played into the file being checked", async () => {
    const checkFile = () => join(bridge.configDir, "import_check.db");
    const file = appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Checked')") });
    // [companion, also beside the staged name]
    for (const companion of ["-journal", "-wal"]) {
      bridge.reset();
      await pageLoad();
      writeFileSync(checkFile() + companion, companionOfAnotherFile(companion));
      writeFileSync(pendingFile() + companion, companionOfAnotherFile(companion));
      await assert.doesNotReject(stageImport(file), companion);
      assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), ["pending_import.db"], companion);
      assert.deepEqual(await groupNames((await pageLoad()).db), ["Checked"], companion);
    }
  });

  test("files left by a check that was cut off do not stop the next import of an older file", async () => {
    const older = appFile({
      upTo: migrations.findIndex((m) => m.version === 20),
      edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Older')"),
    });
    const newest = appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Left over')") });
    // [what the cut-off check left: file name and bytes]
    const cases = [
      ["a build of this version's file with rows", [["import_build.db", newest]]],
      ["a build beside a hot journal of another file", [["import_build.db", newest], ["import_build.db-journal", companionOfAnotherFile("-journal")]]],
      ["a schema under the name older versions compared with", [["import_reference.db", newest]]],
    ];
    for (const [what, files] of cases) {
      bridge.reset();
      await pageLoad();
      for (const [name, bytes] of files) writeFileSync(join(bridge.configDir, name), bytes);
      await assert.doesNotReject(stageImport(older), what);
      const { db, result } = await pageLoad();
      assert.deepEqual(result, {}, what);
      assert.deepEqual(await groupNames(db), ["Older"], what);
      const cols = (await db.exec("SELECT name FROM pragma_table_info('transactions')")).map((r) => r.name);
      assert.equal(cols.at(-1), "original_date", what);
      assert.deepEqual(configFiles().filter((f) => f.startsWith("import_build")), [], what);
    }
  });

  test("what lies under the staged name comes in as the bytes that were checked, never as the name itself", async () => {
    // [what, how it gets there; the start must bring in a regular file holding
    // the checked rows, and leave the place the link names alone]
    const outside = () => join(bridge.root, "elsewhere.db");
    const cases = [
      ["a link to a Fern Path file elsewhere", () => symlinkSync(outside(), pendingFile())],
      ["a link to a Fern Path file elsewhere, beside companions of an earlier staged file", () => {
        symlinkSync(outside(), pendingFile());
        writeFileSync(`${pendingFile()}-wal`, "stale");
        writeFileSync(`${pendingFile()}-shm`, "stale");
      }],
    ];
    for (const [what, place] of cases) {
      bridge.reset();
      await pageLoad();
      writeFileSync(outside(), appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Linked')") }));
      const before = readFileSync(outside());
      place();

      const { db, result } = await pageLoad();
      assert.deepEqual(result, {}, what);
      await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Mine"]);
      assert.deepEqual(await groupNames(db), ["Linked", "Mine"], what);
      assert.equal(lstatSync(dbFile()).isSymbolicLink(), false, what);
      assert.deepEqual(readFileSync(outside()), before, what);
      assert.deepEqual(configFiles().filter((f) => !f.startsWith("fern-path.db")), [], what);
    }
  });

  test("a database exported before version 20 gains original_date at the start after the import", async () => {
    const { db } = await pageLoad();
    await db.run("DELETE FROM schema_migrations WHERE version = ?", [20]);
    await db.run("ALTER TABLE transactions DROP COLUMN original_date");
    await db.stageImport(await db.export());
    const { db: next } = await pageLoad();
    const cols = (await next.exec("SELECT name FROM pragma_table_info('transactions')")).map((r) => r.name);
    assert.equal(cols.at(-1), "original_date");
  });
});

test("definitions compare with their white space folded, but never inside quotes", () => {
  // [ours, the file's, the same definition?]
  const cases = [
    ["CREATE TABLE t (a TEXT NOT NULL DEFAULT '', b INTEGER)", "CREATE TABLE t(\n  a TEXT NOT NULL DEFAULT '' ,\n  b INTEGER\n)", true],
    ["CREATE TABLE t (a TEXT DEFAULT 'a b')", "CREATE TABLE t (a TEXT DEFAULT 'a  b')", false],
    ["CREATE TABLE t (a TEXT DEFAULT 'a, b')", "CREATE TABLE t (a TEXT DEFAULT 'a,b')", false],
    ["CREATE TABLE t (a TEXT DEFAULT 'it''s ( here')", "CREATE TABLE t ( a TEXT DEFAULT 'it''s ( here' )", true],
    ['CREATE TABLE "my t" (a)', 'CREATE TABLE "my  t" (a)', false],
    ["CREATE INDEX i ON t ([a b])", "CREATE INDEX i ON t ([a  b])", false],
  ];
  for (const [ours, theirs, same] of cases) assert.equal(definitionOf(ours) === definitionOf(theirs), same, theirs);
});
