// Worker side of the browser store: SQLite/WASM on the origin-private file
// system (sync-access-handle pool, no COOP/COEP needed), with a small
// IndexedDB store for the staged import and the name of the current file. An
// import is checked in memory and built anew from its rows in memory
// (the page's import check drives both) before it is staged.
//
// Protocol: { id, op, ...args } in, { id, ok: true, result } or { id, ok: false, error } out.

const META_STORE = "meta";
const CURRENT_KEY = "current-file";
const STAGED_KEY = "staged-import";
const REFUSED_KEY = "refused-import";

const messageOf = (err) => err?.message ?? String(err);
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function idbOpen(name) {
  return new Promise((ok, fail) => {
    const req = indexedDB.open(name, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(META_STORE);
    req.onsuccess = () => ok(req.result);
    req.onerror = () => fail(req.error);
    req.onblocked = () => fail(new Error(`the storage "${name}" is blocked by another tab`));
  });
}

function idbGet(idb, key) {
  return new Promise((ok, fail) => {
    const req = idb.transaction(META_STORE, "readonly").objectStore(META_STORE).get(key);
    req.onsuccess = () => ok(req.result);
    req.onerror = () => fail(req.error);
  });
}

// Several changes in one transaction: all of them land, or none.
function idbWrite(idb, changes) {
  return new Promise((ok, fail) => {
    const tx = idb.transaction(META_STORE, "readwrite");
    const store = tx.objectStore(META_STORE);
    for (const [key, value] of changes) {
      if (value === undefined) store.delete(key);
      else store.put(value, key);
    }
    tx.oncomplete = () => ok();
    tx.onerror = () => fail(tx.error);
    tx.onabort = () => fail(tx.error ?? new Error("the storage transaction was aborted"));
  });
}

// Another tab of the app holds the database: the page says so in plain words
// and offers to try again.
function storeInUse(reason) {
  const failure = new Error(`the database is in use (${reason}); close other Fern Path tabs and reload`);
  failure.code = "store_in_use";
  return failure;
}

const HELD_FILE_TRIES = 40;

// How many files of the pool in `directory` some other worker has open now.
async function heldPoolFiles(directory) {
  let dir;
  try {
    dir = await navigator.storage.getDirectory();
    for (const part of [directory, ".opaque"]) dir = await dir.getDirectoryHandle(part);
  } catch {
    return 0; // no pool yet, or no private file storage (the install says which)
  }
  let held = 0;
  for await (const handle of dir.values()) {
    if (handle.kind !== "file" || typeof handle.createSyncAccessHandle !== "function") continue;
    try {
      (await handle.createSyncAccessHandle()).close();
    } catch (err) {
      if (err?.name === "NoModificationAllowedError") held++;
    }
  }
  return held;
}

export function runWorker({ sqlite3InitModule }) {
  let sqlite3 = null;
  let pool = null;
  let db = null;
  let idb = null;
  let dbName = null;
  let trial = null; // { oldFile, newFile, staged } while an import is on trial
  let probe = null;
  let build = null;

  // Closing is best effort; the handle is gone either way.
  function closeQuietly(handle) {
    try {
      handle?.close();
    } catch {
      // nothing more to do
    }
    return null;
  }

  function closeProbe() {
    probe = closeQuietly(probe);
  }

  function closeBuild() {
    build = closeQuietly(build);
  }

  function built() {
    if (!build) throw new Error("no database is open for building an import");
    return build;
  }

  // The page claims the store before it starts this worker, yet the worker of a
  // page that has just gone away (a reload), or a tab of a version that made no
  // claim, may still have the pool's files open. They are tried before the pool
  // is installed, as a failed install's clean-up tries to delete the pool's
  // folder, data and all.
  async function installPool(name) {
    const directory = `.${name}-sahpool`;
    for (let attempt = 0; (await heldPoolFiles(directory)) > 0; attempt++) {
      if (attempt === HELD_FILE_TRIES) throw storeInUse("its files are open in another tab");
      await sleep(100);
    }
    let lastErr = null;
    for (let attempt = 0; attempt < 40; attempt++) {
      try {
        return await sqlite3.installOpfsSAHPoolVfs({
          name: `${name}-sahpool`,
          directory,
          initialCapacity: 6,
          forceReinitIfPreviouslyFailed: true,
        });
      } catch (err) {
        lastErr = err;
        if (/Missing required OPFS APIs/.test(messageOf(err))) break;
        await sleep(100);
      }
    }
    if (lastErr?.name === "NoModificationAllowedError" || /createSyncAccessHandle|Access Handles? cannot be created/i.test(messageOf(lastErr))) {
      throw storeInUse(messageOf(lastErr));
    }
    throw new Error(
      `this browser's private file storage is not available (${messageOf(lastErr)}); ` +
        "close other Fern Path tabs and reload",
    );
  }

  function openFile(file) {
    const d = new pool.OpfsSAHPoolDb(file);
    d.exec("PRAGMA foreign_keys = OFF");
    // Keeping the journal file (zeroed) instead of deleting it spares the pool
    // a slot change and a flush at every commit; durability is the same.
    d.exec("PRAGMA journal_mode = PERSIST");
    // A history filled out of date order (a backfill) spreads a month's rows over
    // the whole file; the default cache (2 MB) would reread most of a long history's
    // pages for every screen. 64 MiB holds ten years; it grows only with the pages read.
    d.exec("PRAGMA cache_size = -65536");
    return d;
  }

  function unlinkQuietly(...files) {
    for (const file of files) {
      try {
        pool.unlink(file);
      } catch {
        // already gone
      }
    }
  }

  // Files of an import whose trial never ended (the page went away meanwhile).
  function removeStrayImports(current) {
    const importFile = new RegExp(`^/${dbName}-\\d+\\.sqlite3(-journal)?$`);
    for (const file of pool.getFileNames()) {
      if (importFile.test(file) && file !== current && file !== `${current}-journal`) unlinkQuietly(file);
    }
  }

  function closeDb() {
    db = closeQuietly(db);
  }

  // A staged import opens in a new file of its own, while the pointer still
  // names the old file; `keepImport` moves the pointer once the page has
  // migrated the new one, `refuseImport` goes back to the old.
  async function openStagedImport(current) {
    const staged = await idbGet(idb, STAGED_KEY);
    if (!staged) return null;
    const newFile = `/${dbName}-${Date.now()}.sqlite3`;
    try {
      await pool.reserveMinimumCapacity(pool.getFileCount() + 3);
      pool.importDb(newFile, staged);
      db = openFile(newFile);
      trial = { oldFile: current, newFile, staged };
      return { trial: true };
    } catch (err) {
      closeDb();
      unlinkQuietly(newFile, `${newFile}-journal`);
      await setAsideStaged(staged);
      db = openFile(current);
      return { refusedImport: messageOf(err) };
    }
  }

  // The refused bytes stay under a key that says so; nothing is staged any more.
  async function setAsideStaged(staged) {
    await idbWrite(idb, [
      [STAGED_KEY, undefined],
      [REFUSED_KEY, staged],
    ]);
  }

  const ops = {
    async open({ name, idbName }) {
      if (db) return null;
      dbName = name;
      sqlite3 ??= await sqlite3InitModule({ print: () => {}, printErr: (...a) => console.warn("[db-worker]", ...a) });
      pool ??= await installPool(name);
      idb ??= await idbOpen(idbName);
      const current = (await idbGet(idb, CURRENT_KEY)) ?? `/${name}.sqlite3`;
      removeStrayImports(current);
      const staged = await openStagedImport(current);
      if (staged) return staged;
      db = openFile(current);
      return null;
    },

    async keepImport() {
      if (!trial) return null;
      const { oldFile, newFile } = trial;
      await idbWrite(idb, [
        [CURRENT_KEY, newFile],
        [STAGED_KEY, undefined],
      ]);
      trial = null;
      unlinkQuietly(oldFile, `${oldFile}-journal`);
      console.log("[db-worker] applied staged import");
      return null;
    },

    async refuseImport({ reason }) {
      if (!trial) return null;
      const { oldFile, newFile, staged } = trial;
      closeDb();
      unlinkQuietly(newFile, `${newFile}-journal`);
      await setAsideStaged(staged);
      trial = null;
      db = openFile(oldFile);
      console.warn("[db-worker] refused the imported database:", reason);
      return null;
    },

    // A candidate for import, opened in memory for the page's check.
    openProbe({ bytes }) {
      closeProbe();
      const copy = new Uint8Array(bytes);
      // A file in WAL mode cannot be read in memory; the copy is read as a rollback-journal file.
      if (copy.length > 19) copy[18] = copy[19] = 1;
      const d = new sqlite3.oo1.DB();
      const p = sqlite3.wasm.allocFromTypedArray(copy);
      const rc = sqlite3.capi.sqlite3_deserialize(d.pointer, "main", p, copy.length, copy.length,
        sqlite3.capi.SQLITE_DESERIALIZE_FREEONCLOSE | sqlite3.capi.SQLITE_DESERIALIZE_READONLY);
      if (rc) {
        d.close();
        throw new Error(sqlite3.capi.sqlite3_js_rc_str(rc));
      }
      probe = d;
      return null;
    },

    execProbe({ sql, bind }) {
      if (!probe) throw new Error("no file is open for checking");
      return probe.exec({ sql, bind: bind?.length ? bind : undefined, rowMode: "object", returnValue: "resultRows" });
    },

    closeProbe() {
      closeProbe();
      closeBuild();
      return null;
    },

    // A new, empty database in memory, in which the page builds the file it
    // stages from the candidate's rows.
    openBuild() {
      if (!sqlite3) throw new Error("the database is not open (initDb has not run)");
      closeBuild();
      build = new sqlite3.oo1.DB(":memory:");
      build.exec("PRAGMA foreign_keys = OFF");
      return null;
    },

    execBuild({ sql, bind }) {
      return built().exec({ sql, bind: bind?.length ? bind : undefined, rowMode: "object", returnValue: "resultRows" });
    },

    runBuild({ sql, bind }) {
      built().exec({ sql, bind: bind?.length ? bind : undefined });
      return null;
    },

    // The built file becomes the staged import; the candidate is let go.
    async stageBuild() {
      if (!idb) throw new Error("the database is not open (initDb has not run)");
      const bytes = sqlite3.capi.sqlite3_js_db_export(built());
      closeBuild();
      closeProbe();
      await idbWrite(idb, [[STAGED_KEY, bytes]]);
      return null;
    },

    exec({ sql, bind }) {
      return opened().exec({ sql, bind: bind?.length ? bind : undefined, rowMode: "object", returnValue: "resultRows" });
    },

    run({ sql, bind }) {
      const d = opened();
      d.exec({ sql, bind: bind?.length ? bind : undefined });
      return {
        changes: d.changes(),
        // Read right after this statement in this single-threaded worker, so it is its own insert's id.
        lastInsertId: Number(sqlite3.capi.sqlite3_last_insert_rowid(d)),
      };
    },

    export() {
      return sqlite3.capi.sqlite3_js_db_export(opened());
    },

    async stage({ bytes }) {
      if (!idb) throw new Error("the database is not open (initDb has not run)");
      await idbWrite(idb, [[STAGED_KEY, bytes]]);
      return null;
    },
  };

  function opened() {
    if (!db) throw new Error("the database is not open (initDb has not run)");
    return db;
  }

  // One message at a time, in arrival order, like a single connection.
  let queue = Promise.resolve();
  self.onmessage = ({ data }) => {
    const { id, op, ...args } = data ?? {};
    queue = queue.then(async () => {
      try {
        if (!Object.hasOwn(ops, op)) throw new Error(`unknown operation ${op}`);
        const result = await ops[op](args);
        const transfer = result instanceof Uint8Array ? [result.buffer] : [];
        self.postMessage({ id, ok: true, result }, transfer);
      } catch (err) {
        self.postMessage({ id, ok: false, error: messageOf(err), code: err?.code ?? null });
      }
    });
  };
}
