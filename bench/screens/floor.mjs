// The floor under a screen: the statements it sends, caught at the store back end
// while the real page controller draws it in Node, then replayed one after another
// straight through SQLite on the same file.
import Database from "better-sqlite3";
import { performance } from "node:perf_hooks";
import { initDb } from "/js/db.js";
import { isLastInsertIdQuery } from "/js/sqlite-file.js";
import { dispatch } from "/js/router.js";
import { currentBackend } from "../../tests/support/sqlite_backend.js";
import { stubPage } from "../../tests/js/budgets/page_stub.js";

const FLOOR_RUNS = 15;
const FLOOR_CACHE_KIB = Number(process.env.FLOOR_CACHE_KIB ?? -65536);

/** { screen name: [{ sql, bind }] } for each [name, path] of `screens`, drawn on `file`. */
export async function recordStatements(file, screens) {
  process.env.FERN_TEST_DB = file;
  await initDb();
  const backend = currentBackend();
  const { exec, run } = backend;
  let log = null;
  backend.exec = (sql, bind) => (log.push({ sql, bind }), exec(sql, bind));
  backend.run = (sql, bind) => (log.push({ sql, bind }), run(sql, bind));
  const quiet = console.log;
  console.log = () => {};
  const out = {};
  try {
    for (const [name, path] of screens) {
      stubPage(path);
      log = [];
      await dispatch(path);
      out[name] = log.filter((s) => !isLastInsertIdQuery(s.sql));
    }
  } finally {
    Object.assign(backend, { exec, run });
    console.log = quiet;
    delete process.env.FERN_TEST_DB;
  }
  return out;
}

/** Median over runs of the time the statements of each screen take one after another, in ms. */
export function floorOf(file, statements) {
  const db = new Database(file, { readonly: true });
  db.pragma(`cache_size = ${FLOOR_CACHE_KIB}`); // as the app's connections run (KiB when negative)
  const result = { version: db.prepare("SELECT sqlite_version() AS v").get().v };
  for (const [name, list] of Object.entries(statements)) {
    const runs = [];
    for (let r = -1; r < FLOOR_RUNS; r++) {
      const t = performance.now();
      for (const { sql, bind } of list) {
        const stmt = db.prepare(sql);
        if (stmt.reader) stmt.all(...(bind ?? []));
      }
      if (r >= 0) runs.push(performance.now() - t);
    }
    runs.sort((a, b) => a - b);
    result[name] = runs[runs.length >> 1];
  }
  db.close();
  return result;
}
