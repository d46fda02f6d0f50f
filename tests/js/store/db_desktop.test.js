// The desktop back end over a stand-in of the shell's SQL, file and path
// services (real SQLite files, two pooled connections, the service's texts).
import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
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

  test("a swap that cannot be made opens the old data, keeps the file staged and says the import waits", async () => {
    // [what fails, its text, the notice]
    const cases = [
      ["the rename of the staged file", "plugin:fs|rename", "failed to rename: disk on fire", (args) => args.oldPath === pendingFile(), /could not be applied yet \(failed to rename: disk on fire\)/],
      ["the check's copy on a full disk", "plugin:fs|write_file", "failed to write bytes to file at path: x with error: No space left on device", () => true, /^The import waits for free disk space \(.*No space left on device\)/],
    ];
    for (const [what, cmd, text, match, notice] of cases) {
      bridge.reset();
      const { db } = await pageLoad();
      await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Old"]);
      await stageImport(appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Imported')") }));
      bridge.failNext(cmd, text, match);
      const { db: next, result } = await pageLoad();
      assert.deepEqual(await groupNames(next), ["Old"], what);
      assert.equal(result.refusedImport, undefined, what);
      assert.match(result.notices.join("\n"), notice, what);
      assert.ok(existsSync(pendingFile()), what);
      assert.deepEqual(configFiles().filter((f) => !/^fern-path\.db(-wal|-shm)?$/.test(f)), ["pending_import.db"], what);

      // There is room again: a later start completes the swap.
      const later = await pageLoad();
      assert.deepEqual(await groupNames(later.db), ["Imported"], what);
      assert.deepEqual(later.result, {}, what);
    }
  });

  test("a start without a staged file closes nothing and touches no file before the load", async () => {
    await pageLoad();
    bridge.calls.length = 0;
    await createDesktopDb().init();
    const beforeLoad = bridge.calls.slice(0, bridge.calls.findIndex((c) => c.cmd === "plugin:sql|load"));
    // It may ask the open pool whether it is there; it closes nothing and changes no file.
    assert.deepEqual(
      [...new Set(beforeLoad.map((c) => c.cmd))].sort().filter((c) => c !== "plugin:sql|select"),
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

  test("a kill after any file change of a swap, either way, loses no acknowledged row and the next start says which data is in use", async () => {
    const old = Array.from({ length: 30 }, (_, i) => `Old ${i + 1}`);
    const imported = () => appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Imported')") });
    // [direction, the staged file, the rows once it is in, why the old rows are in use]
    const directions = [
      ["an import refused at its trial", failsToMigrate, null, new RegExp(`interrupted|${MIGRATION_FAILURE.source}`)],
      ["an import applied", imported, ["Imported"], /interrupted/],
    ];
    for (const [direction, staged, importedRows, refusal] of directions) {
      let kills = 0;
      for (let n = 1; ; n++) {
        const what = `${direction}, killed after file change ${n}`;
        bridge.reset();
        const { db } = await pageLoad();
        // Acknowledged, and still in the open pool's WAL when the kill comes.
        for (const name of old) await db.run("INSERT INTO category_groups (name) VALUES (?)", [name]);
        await stageImport(staged());
        bridge.killAfter(n);
        await pageLoad().catch(() => {});
        const killedBy = bridge.revive();
        if (!killedBy) break; // the swap made fewer changes than n
        kills += 1;
        // After the record's removal the swap is over, and nothing is left to say.
        const over = killedBy.cmd === "plugin:fs|remove" && killedBy.args.path.endsWith("import_swap.json");

        const { db: next, result } = await pageLoad();
        const names = await groupNames(next);
        if (importedRows && names.length !== old.length) {
          assert.deepEqual(names, importedRows, what);
          assert.equal(result.refusedImport, undefined, what);
        } else {
          assert.deepEqual(names, old, what);
          if (!over) assert.match(result.refusedImport ?? "", refusal, what);
        }
        assert.deepEqual(configFiles().filter((f) => !/^(fern-path|refused_import)\.db(-wal|-shm|-journal)?$/.test(f)), [], what);
        // And the start after it is an ordinary one on the same data.
        const later = await pageLoad();
        assert.deepEqual(await groupNames(later.db), names, what);
        assert.deepEqual(later.result, {}, what);
      }
      assert.ok(kills >= 5, `${direction}: only ${kills} file changes`);
    }
  });

  test("a copy under the moved-aside name with no record of a swap is set aside, or brought back when it is all there is", async () => {
    const mine = Array.from({ length: 30 }, (_, i) => `Mine ${i + 1}`);
    const aside = () => `${dbFile()}.replaced`;
    const { db } = await pageLoad();
    for (const name of mine) await db.run("INSERT INTO category_groups (name) VALUES (?)", [name]);
    writeFileSync(aside(), appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Stale')") }));

    // That start's migrations fail on a full disk: the live rows stay where they are.
    const first = createDesktopDb();
    const notices = [];
    await quiet(() => first.init({ check: importProblem, verify: () => migrate(first), notices }));
    bridge.failNext("plugin:sql|execute", "error returned from database: (code: 13) database or disk is full");
    await assert.rejects(quiet(() => migrate(first)), /disk is full/);
    assert.match(notices.join("\n"), /set aside at .*set_aside\.db; the data in use is .*fern-path\.db/);
    const { db: next, result } = await pageLoad();
    assert.deepEqual(await groupNames(next), mine);
    assert.deepEqual(result, {});
    assert.equal(existsSync(aside()), false);

    // With nothing at the live name, the copy is the data.
    bridge.closeAll();
    renameSync(dbFile(), aside());
    const back = await pageLoad();
    assert.deepEqual(await groupNames(back.db), mine);
    assert.match(back.result.notices.join("\n"), /back in use/);
  });

  test("companions of another database beside the store are set aside and the store opens alone", async () => {
    for (const companion of ["-wal", "-journal"]) {
      bridge.reset();
      const mine = Array.from({ length: 30 }, (_, i) => `Mine ${i + 1}`);
      const { db } = await pageLoad();
      for (const name of mine) await db.run("INSERT INTO category_groups (name) VALUES (?)", [name]);
      bridge.closeAll(); // checkpointed: the rows are in the file
      writeFileSync(dbFile() + companion, companionOfAnotherFile(companion));

      const first = await pageLoad();
      assert.deepEqual(await groupNames(first.db), mine, companion);
      assert.match(first.result.notices.join("\n"), new RegExp(`set aside at .*foreign_companion${companion}; the data in use is .*fern-path\\.db`), companion);
      const second = await pageLoad();
      assert.deepEqual(await groupNames(second.db), mine, companion);
      assert.deepEqual(second.result, {}, companion);
    }

    // A file that is not the app's at all is not opened for use, and stays as it was.
    bridge.reset();
    mkdirSync(bridge.configDir, { recursive: true });
    const other = new Database(dbFile());
    other.pragma("journal_mode = WAL");
    other.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('theirs')");
    other.close();
    const before = readFileSync(dbFile());
    await assert.rejects(createDesktopDb().init(), /fern-path\.db is not a Fern Path database; it was left as it is/);
    assert.deepEqual(readFileSync(dbFile()), before);
  });

  test("a kill during an export leaves no copy that the next start keeps", async () => {
    const { db } = await pageLoad();
    await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Mine"]);
    bridge.killAfter(1, (cmd, args) => /^VACUUM INTO/.test(args.query ?? ""));
    await db.export().catch(() => {});
    assert.ok(bridge.revive());
    assert.equal(configFiles().filter((f) => f.startsWith("export-")).length, 1, "the kill left the copy");
    await pageLoad();
    assert.deepEqual(configFiles().filter((f) => !/^fern-path\.db(-wal|-shm)?$/.test(f)), []);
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

  test("an entry under the staged name that is not a regular file is moved aside itself; the data stays and the start says why", async () => {
    const outside = () => join(bridge.root, "elsewhere.db");
    // [what, how it gets there]
    const cases = [
      ["a link to a Fern Path file elsewhere", () => symlinkSync(outside(), pendingFile())],
      ["a link elsewhere, beside companions of an earlier staged file", () => {
        symlinkSync(outside(), pendingFile());
        writeFileSync(`${pendingFile()}-wal`, "stale");
      }],
      ["a dangling link", () => symlinkSync(join(bridge.root, "gone.db"), pendingFile())],
      ["a link to a device", () => symlinkSync("/dev/zero", pendingFile())],
      ["a fifo", () => spawnSync("mkfifo", [pendingFile()])],
    ];
    for (const [what, place] of cases) {
      bridge.reset();
      const { db } = await pageLoad();
      await db.run("INSERT INTO category_groups (name) VALUES (?)", ["Mine"]);
      writeFileSync(outside(), appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Linked')") }));
      const before = readFileSync(outside());
      place();
      const kind = lstatSync(pendingFile()).isFIFO() ? "isFIFO" : "isSymbolicLink";

      const { db: next, result } = await pageLoad();
      assert.match(result.refusedImport ?? "", /cannot be read \(.*not a regular file\)/, what);
      assert.deepEqual(await groupNames(next), ["Mine"], what);
      assert.equal(lstatSync(join(bridge.configDir, "refused_import.db"))[kind](), true, what);
      assert.deepEqual(readFileSync(outside()), before, what);
      assert.deepEqual(configFiles().filter((f) => !/^(fern-path|refused_import)\.db(-wal|-shm)?$/.test(f)), [], what);
      assert.deepEqual((await pageLoad()).result, {}, what);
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
