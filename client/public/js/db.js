// The one way the pages reach the database. The back end is chosen once per
// page load; only its module is fetched.
import { isDesktop } from "/js/is_desktop.js";

let backend = null;

function getDb() {
  // Kept even when it failed: every later call of this page load fails the same way.
  backend ??= isDesktop
    ? import("/js/db-desktop.js").then((m) => m.createDesktopDb())
    : import("qvx/db").then((m) =>
        m.createDb({ workerUrl: "/js/db-worker.js", dbName: "fern-path", idbName: "fern-path-meta" }),
      );
  return backend;
}

let refusedImport = null;
let notices = [];

const importProblem = (query, options) =>
  import("/js/import_check.js").then((m) => m.importProblem(query, options));

// A staged file is checked again as at staging (anything may lie under its
// name), and must open and migrate before the database it replaces is let go;
// the back end keeps or puts back the old one otherwise.
export async function initDb() {
  const db = await getDb();
  const verify = () => import("/js/migrations.js").then((m) => m.runMigrations());
  refusedImport = null;
  notices = [];
  const result = await db.init({ check: importProblem, verify, notices });
  refusedImport = result?.refusedImport ?? null;
  notices = result?.notices ?? notices;
}

// Why this start refused a staged import (the old data is in use), or null.
export function importRefusal() {
  return refusedImport;
}

// What this start set aside or left waiting, and which data is in use: lines
// for the page, empty when there was nothing to say.
export function storeNotices() {
  return notices;
}

export async function dbExec(sql, bind = []) {
  const db = await getDb();
  return db.exec(sql, bind ?? []);
}

export async function dbRun(sql, bind = []) {
  const db = await getDb();
  return db.run(sql, bind ?? []);
}

export async function dbExport() {
  const db = await getDb();
  return db.export();
}

export async function stageImport(bytes) {
  const db = await getDb();
  return db.stageImport(bytes, { check: importProblem });
}
