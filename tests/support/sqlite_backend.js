// Stands in for "qvx/db" under Node: the store back end over a real SQLite
// file, binding and answering as the desktop SQL service does.
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { isLastInsertIdQuery, sqliteFileProblem, toBytes } from "../../client/public/js/db-desktop.js";
import Database from "better-sqlite3";
import { execute, openConnection, select } from "./desktop_sql.js";

let tempDir = null;

// FERN_TEST_DB names the file; otherwise each process gets its own temp file.
export function testDbPath() {
  if (process.env.FERN_TEST_DB) return process.env.FERN_TEST_DB;
  if (!tempDir) {
    tempDir = mkdtempSync(join(tmpdir(), `fern-test-${process.pid}-`));
    process.on("exit", () => rmSync(tempDir, { recursive: true, force: true }));
  }
  return join(tempDir, "fern-path.db");
}

const pendingPath = () => join(dirname(testDbPath()), "pending_import.db");
const companions = (file) => [file, `${file}-wal`, `${file}-shm`];

let current = null;

export function createDb(_options = {}) {
  let conn = null;
  let lastInsertId = null;

  const opened = () => {
    if (!conn) throw new Error("the database is not open (initDb has not run)");
    return conn;
  };

  const backend = {
    // As the browser back end: a staged file is on trial until `verify` passes;
    // otherwise the old file comes back.
    async init({ verify } = {}) {
      conn?.close();
      conn = null;
      const file = testDbPath();
      const pending = pendingPath();
      if (!existsSync(pending)) {
        conn = openConnection(file);
        return {};
      }
      const aside = `${file}.replaced`;
      conn = openConnection(file);
      conn.pragma("wal_checkpoint(TRUNCATE)");
      conn.close();
      for (const path of companions(file).slice(1)) rmSync(path, { force: true });
      renameSync(file, aside);
      renameSync(pending, file);
      try {
        conn = openConnection(file);
        await verify?.();
      } catch (err) {
        conn?.close();
        for (const path of companions(file)) rmSync(path, { force: true });
        renameSync(aside, file);
        conn = openConnection(file);
        return { refusedImport: err?.message ?? String(err) };
      }
      rmSync(aside, { force: true });
      return {};
    },

    async exec(sql, bind = []) {
      if (isLastInsertIdQuery(sql)) return [{ id: lastInsertId }];
      return select(opened(), sql, bind);
    },

    async run(sql, bind = []) {
      const result = execute(opened(), sql, bind);
      lastInsertId = result.lastInsertId;
      return null;
    },

    async export() {
      const copy = join(dirname(testDbPath()), `export-${Date.now()}-${Math.random().toString(36).slice(2)}.db`);
      try {
        execute(opened(), "VACUUM INTO ?", [copy]);
        return new Uint8Array(readFileSync(copy));
      } finally {
        rmSync(copy, { force: true });
      }
    },

    async stageImport(bytes, { check } = {}) {
      const data = toBytes(bytes);
      const problem = sqliteFileProblem(data);
      if (problem) throw new Error(`Cannot import: ${problem}.`);
      let staged = data;
      if (check) {
        let found;
        let probe = null;
        let built = null;
        try {
          // SQLite reads no WAL-mode file from memory; the real back ends take
          // one (as a file, or read as a rollback-journal file), and so does this.
          const copy = Buffer.from(data);
          if (copy.length > 19 && copy[18] === 2 && copy[19] === 2) copy[18] = copy[19] = 1;
          probe = new Database(copy);
          // As the browser worker does it: the file to stage is built in memory.
          built = new Database(":memory:");
          built.pragma("foreign_keys = OFF");
          const target = { exec: async (sql, bind) => select(built, sql, bind), run: async (sql, bind) => execute(built, sql, bind) };
          found = await check(async (sql, bind) => select(probe, sql, bind), { target });
          if (!found) staged = built.serialize();
        } catch (err) {
          found = `the file cannot be opened (${err?.message ?? String(err)})`;
        } finally {
          probe?.close();
          built?.close();
        }
        if (found) throw new Error(`Cannot import: ${found}.`);
      }
      writeFileSync(pendingPath(), staged);
    },

    // Test helpers: an empty file, or a copy of a template, in place of the database.
    reset(template = null) {
      conn?.close();
      conn = null;
      lastInsertId = null;
      const file = testDbPath();
      for (const path of [...companions(file), pendingPath()]) rmSync(path, { force: true });
      if (template) writeFileSync(file, template);
      conn = openConnection(file);
    },
    get connection() {
      return opened();
    },
  };
  current = backend;
  return backend;
}

// The back end the facade made in this process.
export function currentBackend() {
  if (!current) throw new Error("no store back end yet: call initDb() first");
  return current;
}
