// `await freshDb()` (in a beforeEach) leaves an empty, fully migrated database
// behind the real facade /js/db.js, on a real SQLite file.
import { initDb } from "/js/db.js";
import { runMigrations } from "/js/migrations.js";
import { currentBackend, testDbPath } from "./sqlite_backend.js";

let template = null;

async function quietly(fn) {
  const log = console.log;
  console.log = (...args) => {
    if (!String(args[0]).startsWith("[migrations]")) log(...args);
  };
  try {
    return await fn();
  } finally {
    console.log = log;
  }
}

export async function freshDb() {
  await initDb();
  const backend = currentBackend();
  if (template) {
    backend.reset(template);
    return;
  }
  backend.reset();
  await quietly(runMigrations);
  template = backend.connection.serialize();
}

// The better-sqlite3 connection behind the facade, for looking at the file directly.
export function rawDb() {
  return currentBackend().connection;
}

export { testDbPath };
