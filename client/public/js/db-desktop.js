// Desktop store back end: a real SQLite file held by the shell's SQL service,
// plus the file commands for staged imports and exports.
export const DB_FILE = "fern-path.db";
export const DB_URL = `sqlite:${DB_FILE}`;
export const PENDING_IMPORT_FILE = "pending_import.db";

// "SELECT last_insert_rowid() AS id", any case, free white space, optional ";".
const LAST_INSERT_ID_QUERY = /^\s*select\s+last_insert_rowid\(\)\s+as\s+id\s*(;\s*)?$/i;

export function isLastInsertIdQuery(sql) {
  return typeof sql === "string" && LAST_INSERT_ID_QUERY.test(sql);
}

const SQLITE_HEADER = "SQLite format 3\0";

// Why the bytes are not a complete SQLite database file, or null when they are.
export function sqliteFileProblem(bytes) {
  if (bytes.length < 100) return "the file is too short to be an SQLite database";
  for (let i = 0; i < SQLITE_HEADER.length; i++) {
    if (bytes[i] !== SQLITE_HEADER.charCodeAt(i)) return "the file is not an SQLite database";
  }
  const raw = (bytes[16] << 8) | bytes[17];
  const pageSize = raw === 1 ? 65536 : raw;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) !== 0) {
    return `the file has an invalid page size (${raw})`;
  }
  const pageCount = ((bytes[28] << 24) >>> 0) + (bytes[29] << 16) + (bytes[30] << 8) + bytes[31];
  if (pageCount * pageSize !== bytes.length) {
    return `the file is incomplete or damaged (${bytes.length} bytes, its header describes ${pageCount * pageSize})`;
  }
  return null;
}

export function toBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (Array.isArray(bytes)) return Uint8Array.from(bytes);
  throw new TypeError("expected the bytes of a database file");
}

const messageOf = (err) => err?.message ?? String(err);

let shellBindings = null;
const bindings = () => (shellBindings ??= import("/js/vendor/shell-bindings.js"));

// Swap a staged import in without ever deleting the current database before
// the new one is in place. The old file and its companions are moved aside,
// the staged file renamed onto the database, and only then the old ones go.
async function applyPendingImportIfAny(shell, dir) {
  const pending = await shell.join(dir, PENDING_IMPORT_FILE);
  if (!(await shell.exists(pending))) return;

  try {
    // Closing checkpoints the WAL; a pool of an earlier page load still holds the file.
    await shell.SqlDatabase.get(DB_URL).close();
  } catch {
    // Nothing was open, or it is closed already.
  }

  const main = await shell.join(dir, DB_FILE);
  const moved = [];
  try {
    for (const path of [main, `${main}-wal`, `${main}-shm`]) {
      if (await shell.exists(path)) {
        const aside = `${path}.replaced`;
        await shell.rename(path, aside);
        moved.push({ path, aside });
      }
    }
    await shell.rename(pending, main);
  } catch (err) {
    for (const { path, aside } of moved.reverse()) {
      try {
        await shell.rename(aside, path);
      } catch (undoErr) {
        console.error("[db-desktop] could not restore", path, "from", aside, messageOf(undoErr));
      }
    }
    throw new Error(`could not apply the staged import (${messageOf(err)}); it stays staged at ${pending}`);
  }

  for (const { aside } of moved) {
    try {
      await shell.remove(aside);
    } catch (err) {
      console.warn("[db-desktop] could not remove", aside, messageOf(err));
    }
  }
  console.log("[db-desktop] applied staged import from", pending);
}

export function createDesktopDb() {
  let handle = null;
  let lastInsertId = null;

  const opened = () => {
    if (!handle) throw new Error("the database is not open (initDb has not run)");
    return handle;
  };

  return {
    async init() {
      const shell = await bindings();
      const dir = await shell.appConfigDir();
      await applyPendingImportIfAny(shell, dir);
      handle = await shell.SqlDatabase.load(DB_URL);
    },

    async exec(sql, bind = []) {
      // Statements are spread over pooled connections, so SQLite could answer
      // another connection's id: the id of this page's last run is kept here.
      if (isLastInsertIdQuery(sql)) return [{ id: lastInsertId }];
      return opened().select(sql, bind ?? []);
    },

    async run(sql, bind = []) {
      const result = await opened().execute(sql, bind ?? []);
      lastInsertId = result.lastInsertId;
      return null;
    },

    async export() {
      const db = opened();
      const shell = await bindings();
      const dir = await shell.appConfigDir();
      const name = `export-${Date.now()}-${Math.random().toString(36).slice(2)}.db`;
      const path = await shell.join(dir, name);
      try {
        // The path travels bound, so no character of it can change the statement.
        await db.execute("VACUUM INTO ?", [path]);
        return toBytes(await shell.readFile(path));
      } finally {
        try {
          await shell.remove(path);
        } catch {
          // The copy was never written, or is already gone.
        }
      }
    },

    async stageImport(bytes) {
      const data = toBytes(bytes);
      const problem = sqliteFileProblem(data);
      if (problem) throw new Error(`Cannot import: ${problem}.`);
      const shell = await bindings();
      const pending = await shell.join(await shell.appConfigDir(), PENDING_IMPORT_FILE);
      await shell.writeFile(pending, data);
    },
  };
}
