// The one way the pages reach the database. The back end is chosen once per
// page load; only its module is fetched.
const isDesktop = "__FERN_BRIDGE__" in window;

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

export async function initDb() {
  const db = await getDb();
  await db.init();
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
  return db.stageImport(bytes);
}
