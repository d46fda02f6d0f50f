// Desktop store back end: a real SQLite file held by the shell's SQL service,
// plus the file commands for staged imports and exports.
import { isLastInsertIdQuery, sqliteFileProblem, toBytes } from "./sqlite-file.js";

export const DB_FILE = "fern-path.db";
export const DB_URL = `sqlite:${DB_FILE}`;
export const PENDING_IMPORT_FILE = "pending_import.db";

export { isLastInsertIdQuery, sqliteFileProblem, toBytes };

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
      // This statement's own answer: of inserts in flight together, each keeps its id.
      return { lastInsertId: result.lastInsertId };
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
