// The browser store back end in real Chromium: SQLite/WASM in a module worker
// on the origin-private file system, behind the real facade.
import { test, describe, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { closeAll, withPage, pageSql as sql, pageRun as run } from "../../support/browser.js";
import { migrations } from "/js/migrations.js";
import {
  appFile, assertEditsWork, badImports, editsAfterImport, failsToMigrate, goodImports, inWalMode, MIGRATION_FAILURE, structureImports,
} from "../../support/import_files.js";
import { MODEL_MONEY_ANSWERS, modelMoneyChecks } from "../../support/model_money.js";

after(closeAll);

const tmp = mkdtempSync(join(tmpdir(), "fern-browser-store-"));
after(() => rmSync(tmp, { recursive: true, force: true }));

// Opens and migrates the store in the page, as boot does; returns the console lines.
async function boot(page) {
  return page.evaluate(async () => {
    const lines = [];
    const log = console.log;
    console.log = (...a) => (lines.push(a.join(" ")), log(...a));
    const { initDb } = await import("/js/db.js");
    const { runMigrations } = await import("/js/migrations.js");
    await initDb();
    await runMigrations();
    console.log = log;
    return lines;
  });
}

const stage = (page, bytes) =>
  page.evaluate(
    (bytes) =>
      import("/js/db.js")
        .then((db) => db.stageImport(new Uint8Array(bytes).buffer))
        .then(() => "staged", (err) => `refused: ${err.message}`),
    [...bytes],
  );
const exported = async (page) => Uint8Array.from(await page.evaluate(() => import("/js/db.js").then(async (db) => [...(await db.dbExport())])));

function fileFrom(bytes, name) {
  const path = join(tmp, name);
  writeFileSync(path, bytes);
  return path;
}

describe("browser store", () => {
  test("opens, migrates, inserts, persists across reload, exports and swaps in a staged import", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      const before = await page.evaluate(() =>
        import("/js/db.js").then(async (db) => (await db.initDb(), db.dbExec("SELECT last_insert_rowid() AS id"))),
      );
      assert.deepEqual(before, [{ id: null }], "no run yet in this page load");
      const first = await boot(page);
      assert.deepEqual(first, ["[migrations] transactions after migrations: 0"]);

      await run(page, "INSERT INTO category_groups (name, created_at) VALUES (?, ?)", ["Bills", "2024-01-01T00:00:00.000Z"]);
      await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Fun"]);
      assert.deepEqual(await sql(page, "select last_insert_rowid() as id;"), [{ id: 2 }]);
      await assert.rejects(run(page, "INSERT INTO category_groups (name) VALUES (?)", [null]), /NOT NULL constraint failed/);

      // Two creates at once each get their own id.
      const ids = await page.evaluate(async () => {
        const { dbExec, dbRun } = await import("/js/db.js");
        const create = async (name) => {
          await dbRun("INSERT INTO sinking_funds (user_id, name) VALUES (?, ?)", [1, name]);
          return (await dbExec("SELECT last_insert_rowid() AS id"))[0].id;
        };
        return Promise.all([create("a"), create("b"), create("c")]);
      });
      assert.deepEqual(ids, [1, 2, 3]);
      const funds = await sql(page, "SELECT id, name FROM sinking_funds ORDER BY id");
      assert.deepEqual(funds, [{ id: 1, name: "a" }, { id: 2, name: "b" }, { id: 3, name: "c" }]);

      await page.reload();
      const second = await boot(page);
      assert.deepEqual(second, [
        "[migrations] transactions before migrations: 0",
        "[migrations] transactions after migrations: 0",
      ]);
      assert.deepEqual(await sql(page, "SELECT name, position FROM category_groups ORDER BY id"), [
        { name: "Bills", position: 0 },
        { name: "Fun", position: 0 },
      ]);

      // Export: a complete SQLite file with the data.
      const bytes = await exported(page);
      const copy = new Database(fileFrom(bytes, "export.db"), { readonly: true });
      assert.equal(copy.pragma("integrity_check", { simple: true }), "ok");
      assert.deepEqual(copy.prepare("SELECT name FROM category_groups ORDER BY id").pluck().all(), ["Bills", "Fun"]);
      assert.equal(copy.prepare("SELECT COUNT(*) FROM schema_migrations").pluck().get(), migrations.length);
      copy.close();

      // Refused imports keep the data, also after a reload.
      assert.match(await stage(page, new TextEncoder().encode("date,amount\n".repeat(20))), /^refused: Cannot import: the file is not an SQLite database/);
      assert.match(await stage(page, bytes.slice(0, bytes.length - 4096)), /^refused: Cannot import: the file is incomplete or damaged/);
      await page.reload();
      await boot(page);
      assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM category_groups"))[0].n, 2);

      // A file from elsewhere (made by SQLite itself, in WAL mode, exported before version 20)
      // replaces the data at the next load.
      const other = new Database(join(tmp, "other.db"));
      other.pragma("journal_mode = WAL");
      other.pragma("foreign_keys = OFF");
      for (const m of migrations.slice(0, 18)) {
        other.exec(m.up);
        other.prepare("INSERT INTO schema_migrations (version) VALUES (?)").run(m.version);
      }
      other.exec("INSERT INTO transactions (account_id, amount, date, name) VALUES (1, 12.5, '2024-02-03', 'Imported')");
      other.pragma("wal_checkpoint(TRUNCATE)");
      const otherBytes = other.serialize();
      other.close();
      assert.equal(await stage(page, otherBytes), "staged");
      assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM category_groups"))[0].n, 2, "staging leaves the open database alone");

      await page.reload();
      const afterImport = await page.evaluate(async () => {
        const { initDb, dbExec } = await import("/js/db.js");
        await initDb();
        return dbExec("SELECT (SELECT COUNT(*) FROM category_groups) AS groups, (SELECT name FROM transactions) AS tx");
      });
      assert.deepEqual(afterImport, [{ groups: 0, tx: "Imported" }], "the imported file is the database now");
      await page.reload();
      const lines = await boot(page);
      assert.deepEqual(lines, [
        "[migrations] transactions before migrations: 1",
        "[migrations] transactions after migrations: 1",
      ]);
      assert.deepEqual(await sql(page, "SELECT name, amount FROM transactions"), [{ name: "Imported", amount: 12.5 }]);
      const cols = (await sql(page, "SELECT name FROM pragma_table_info('transactions')")).map((r) => r.name);
      assert.equal(cols.at(-1), "original_date");
      // A long history stays in memory (64 MiB), the swapped-in file's connection too.
      assert.deepEqual(await sql(page, "PRAGMA cache_size"), [{ cache_size: -65536 }]);
    });
  });

  test("import after import: each replaces the data", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      for (let round = 1; round <= 4; round++) {
        await run(page, "INSERT INTO category_groups (name) VALUES (?)", [`round ${round}`]);
        const bytes = await exported(page);
        await run(page, "DELETE FROM category_groups");
        assert.equal(await stage(page, bytes), "staged");
        await page.reload();
        await boot(page);
        const names = (await sql(page, "SELECT name FROM category_groups ORDER BY id")).map((r) => r.name);
        assert.deepEqual(names, Array.from({ length: round }, (_, i) => `round ${i + 1}`));
      }
    });
  });

  test("a second tab cannot open the same database and says so, whether or not it claims the store first", async () => {
    await withPage(async ({ page, context, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Kept"]);
      const other = await context.newPage();
      const storeLines = [];
      other.on("console", (m) => { if (/sahpool|removeVfs/i.test(m.text())) storeLines.push(m.text()); });
      await other.goto(url("/__harness__/blank.html"));
      // The facade claims the store before it starts a worker; a worker of its own, as a
      // tab of a version that made no claim would have, finds the files open and leaves them be.
      for (const route of ["facade", "worker"]) {
        const result = await other.evaluate((name) => {
          const routes = {
            facade: () => import("/js/db.js").then((db) => db.initDb()),
            worker: () => new Promise((ok, fail) => {
              const worker = new Worker("/js/db-worker.js", { type: "module" });
              worker.onmessage = ({ data }) => {
                worker.terminate();
                if (data.ok) ok();
                else fail(Object.assign(new Error(data.error), { code: data.code }));
              };
              worker.postMessage({ id: 1, op: "open", name: "fern-path", idbName: "fern-path-meta" });
            }),
          };
          return routes[name]().then(() => "opened", (err) => `${err.code}: ${err.message}`);
        }, route);
        assert.match(result, /^store_in_use: .*close other Fern Path tabs and reload/, route);
      }
      assert.deepEqual(storeLines, [], "no install was tried over files in use");
      assert.deepEqual(await sql(page, "SELECT name FROM category_groups"), [{ name: "Kept" }]);
    });
  });
});

// The keys of the worker's small storage beside the database.
const storedKeys = (page) =>
  page.evaluate(() => new Promise((ok, fail) => {
    const req = indexedDB.open("fern-path-meta");
    req.onerror = () => fail(req.error);
    req.onsuccess = () => {
      const idb = req.result;
      const keys = idb.transaction("meta").objectStore("meta").getAllKeys();
      keys.onsuccess = () => (idb.close(), ok(keys.result.sort()));
      keys.onerror = () => fail(keys.error);
    };
  }));
const groupNames = async (page) => (await sql(page, "SELECT name FROM category_groups ORDER BY id")).map((r) => r.name);

describe("browser store imports", () => {
  test("bad imports are refused as a whole with their reasons; nothing is staged and the data stays", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Keep me"]);
      for (const [what, bytes, message] of badImports()) {
        const answer = await stage(page, bytes);
        assert.match(answer, /^refused: /, what);
        assert.match(answer, message, what);
      }
      assert.deepEqual(await storedKeys(page), [], "nothing staged");
      await page.reload();
      await boot(page);
      assert.deepEqual(await groupNames(page), ["Keep me"]);
    });
  });

  test("an import brings the file's rows and never its structure: glued constraints, far ids, swapped index roots", async () => {
    const schema = (page) => sql(page, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    // The file waiting in the worker's storage, as the next start will open it.
    const stagedFile = async (page) => {
      const bytes = await page.evaluate(() => new Promise((ok, fail) => {
        const req = indexedDB.open("fern-path-meta");
        req.onerror = () => fail(req.error);
        req.onsuccess = () => {
          const get = req.result.transaction("meta").objectStore("meta").get("staged-import");
          get.onsuccess = () => (req.result.close(), ok([...get.result]));
          get.onerror = () => fail(get.error);
        };
      }));
      return new Database(Buffer.from(bytes), { readonly: true });
    };
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      const ours = await schema(page);
      let waiting = false; // a file staged before, not yet started on
      for (const [what, bytes, refusal, transactions] of structureImports()) {
        const answer = await stage(page, bytes);
        if (refusal) {
          assert.match(answer, refusal, what);
          assert.equal((await storedKeys(page)).includes("staged-import"), waiting, `${what}: nothing staged`);
          continue;
        }
        assert.equal(answer, "staged", what);
        const staged = await stagedFile(page);
        assert.deepEqual(staged.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name").all(), ours, `${what}: the app's own schema`);
        assert.deepEqual(staged.prepare("SELECT name FROM transactions ORDER BY id").pluck().all(), transactions, what);
        staged.close();
        // A start for one glue character (each reload waits for the last page's
        // hold on the store); the store tests in Node start on every one.
        waiting = /^U\+(?!00A0)/.test(what);
        if (waiting) continue;
        await page.reload();
        await boot(page);
        assert.equal(await page.evaluate(() => import("/js/db.js").then((db) => db.importRefusal())), null, what);
        assert.deepEqual(await schema(page), ours, what);
        assertEditsWork(assert, await page.evaluate(editsAfterImport), what);
      }
    });
  });

  test("files this app made at this schema version or an older one are staged, and one with rows comes in", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      const goods = goodImports();
      for (const [what, bytes] of [...goods.slice(1), goods[0]]) assert.equal(await stage(page, bytes), "staged", what);
      await page.reload();
      await boot(page);
      assert.deepEqual(await groupNames(page), ["Good"]);
    });
  });

  test("an import whose migrations fail: the start runs on the old data and says the import was refused", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Old"]);
      assert.equal(await stage(page, failsToMigrate()), "staged");

      await page.goto(url("/"));
      await page.waitForSelector("#app-nav");
      const notice = await page.textContent("#flash-container");
      assert.match(notice, /The import was refused; your previous data is still in use\./);
      assert.match(notice, MIGRATION_FAILURE);
      assert.deepEqual(await groupNames(page), ["Old"]);
      assert.deepEqual(await storedKeys(page), ["refused-import"], "the refused file is kept aside, nothing is staged");

      await page.reload();
      await page.waitForSelector("#app-nav");
      assert.equal(await page.textContent("#flash-container"), "");
      assert.deepEqual(await groupNames(page), ["Old"]);
    });
  });

  test("after an import is applied, later work survives the next starts and nothing stays staged", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      assert.equal(await stage(page, appFile({ edit: (db) => db.exec("INSERT INTO category_groups (name) VALUES ('Imported')") })), "staged");
      await page.reload();
      await boot(page);
      assert.deepEqual(await groupNames(page), ["Imported"]);
      await run(page, "UPDATE category_groups SET name = ?", ["Changed since"]);
      await page.reload();
      await boot(page);
      assert.deepEqual(await groupNames(page), ["Changed since"]);
      assert.deepEqual(await storedKeys(page), ["current-file"]);
    });
  });

  test("a file in WAL mode imports with its rows; a UTF-16 one is refused as one this build cannot read", async () => {
    const withRows = (encoding) =>
      appFile({ encoding, edit: (db) => db.exec("INSERT INTO category_groups (name) VALUES ('Café ☕ " + encoding + "')") });
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      for (const encoding of ["UTF-16le", "UTF-16be"]) {
        assert.equal(await stage(page, withRows(encoding)),
          `refused: Cannot import: the file stores its text as ${encoding}, which the browser version cannot read (only UTF-8); the desktop app can import it.`);
      }
      assert.deepEqual(await storedKeys(page), [], "nothing staged");
      for (const [what, bytes, name] of [["WAL mode", inWalMode(withRows("UTF-8")), "Café ☕ UTF-8"]]) {
        assert.equal(await stage(page, bytes), "staged", what);
        await page.reload();
        await boot(page);
        assert.deepEqual(await groupNames(page), [name], what);
        // And the imported file takes the user's own writes.
        await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Mine"]);
        assert.deepEqual(await groupNames(page), [name, "Mine"], what);
      }
    });
  });

  test("the models refuse amounts that are not money, and sums come back in whole cents", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      await boot(page);
      assert.deepEqual(await page.evaluate(modelMoneyChecks), MODEL_MONEY_ANSWERS);
    });
  });
});
