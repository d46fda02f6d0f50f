// Desktop store back end: a real SQLite file held by the shell's SQL service,
// plus the file commands for staged imports and exports.
import { isLastInsertIdQuery, sqliteFileProblem, toBytes } from "./sqlite-file.js";
import { errorText as messageOf } from "./error_text.js";

export const DB_FILE = "fern-path.db";
export const DB_URL = `sqlite:${DB_FILE}`;
export const PENDING_IMPORT_FILE = "pending_import.db";

export { isLastInsertIdQuery, sqliteFileProblem, toBytes };

let shellBindings = null;
const bindings = () => (shellBindings ??= import("/js/vendor/shell-bindings.js"));

// Where a refused import is kept, where a candidate is checked before it is
// staged, and where the file that is staged in its place is built from its rows.
export const REFUSED_IMPORT_FILE = "refused_import.db";
const CHECK_FILE = "import_check.db";
const BUILD_FILE = "import_build.db";

// A database file and what SQLite keeps beside it under its name: each goes
// where the file goes, as SQLite plays a leftover one into any file it finds.
const withCompanions = (file) => [file, `${file}-wal`, `${file}-shm`, `${file}-journal`];
const asideOf = (path) => `${path}.replaced`;

async function storePaths(shell, dir) {
  const [main, pending, refused, check, build] = await Promise.all(
    [DB_FILE, PENDING_IMPORT_FILE, REFUSED_IMPORT_FILE, CHECK_FILE, BUILD_FILE].map((f) => shell.join(dir, f)),
  );
  return { dir, main: withCompanions(main), aside: withCompanions(main).map(asideOf), pending, refused: withCompanions(refused), check, build };
}

async function closeAllPools(shell) {
  try {
    // Closing checkpoints the WAL; a pool of an earlier page load still holds the file.
    await shell.SqlDatabase.get(DB_URL).close();
  } catch {
    // Nothing was open, or it is closed already.
  }
}

// Moves a database file with its companions onto another name, the file
// first: a start that ends in between finds the companions still at the old
// names, and the restore below knows whose they are. A companion that the
// source lacks is removed at the target, so no stale one meets the file.
async function moveFiles(shell, from, to) {
  for (let i = 0; i < from.length; i++) {
    if (await shell.exists(from[i])) await shell.rename(from[i], to[i]);
    else if (i > 0 && (await shell.exists(to[i]))) await shell.remove(to[i]);
  }
}

// Puts the file moved aside back at the live name. A companion still at the
// live name is the aside file's own when the swap ended before the staged file
// came in (`liveAreItsOwn`): it holds committed rows and stays. Otherwise it
// was left by the import being moved out and must not meet the old file.
// The companions go first, so that an end in between still finds the file aside.
async function restoreAside(shell, p, { liveAreItsOwn }) {
  for (let i = 1; i < p.aside.length; i++) {
    if (await shell.exists(p.aside[i])) await shell.rename(p.aside[i], p.main[i]);
    else if (!liveAreItsOwn && (await shell.exists(p.main[i]))) await shell.remove(p.main[i]);
  }
  await shell.rename(p.aside[0], p.main[0]);
}

async function removeQuietly(shell, paths) {
  for (const path of paths) {
    try {
      if (await shell.exists(path)) await shell.remove(path);
    } catch (err) {
      console.warn("[db-desktop] could not remove", path, messageOf(err));
    }
  }
}

// Opens the candidate under the check name and a new database under the build
// name, each by the SQL service, and hands both to `check(query, { target })`,
// which builds the import in the new one; answers what it found wrong, or null.
async function checkAndBuild(shell, check) {
  const names = [`sqlite:${CHECK_FILE}`, `sqlite:${BUILD_FILE}`];
  try {
    const candidate = await shell.SqlDatabase.load(names[0]);
    const built = await shell.SqlDatabase.load(names[1]);
    return await check((sql, bind = []) => candidate.select(sql, bind), {
      target: { exec: (sql, bind = []) => built.select(sql, bind), run: (sql, bind = []) => built.execute(sql, bind) },
    });
  } catch (err) {
    return `the file cannot be opened (${messageOf(err)})`;
  } finally {
    for (const name of names) {
      try {
        await shell.SqlDatabase.get(name).close(name);
      } catch {
        // Never loaded.
      }
    }
  }
}

// Writes `data` under the check name and has `check` build the file to stage
// from it under the build name; what is staged is that new file, moved to the
// staged name only once it is whole. Without a check the bytes are staged as
// they are. Answers what was found wrong, or null once staged.
async function checkAndStage(shell, p, data, check) {
  const problem = sqliteFileProblem(data);
  if (problem) return problem;
  // Companions left under these names by an earlier end must not meet the new file.
  await removeQuietly(shell, [...withCompanions(p.check), ...withCompanions(p.pending).slice(1)]);
  try {
    // A build cut off halfway leaves its tables and rows behind: they must go,
    // or the next import would be refused, or built on top of them.
    for (const file of withCompanions(p.build)) if (await shell.exists(file)) await shell.remove(file);
    await shell.writeFile(p.check, data);
    if (!check) {
      await shell.rename(p.check, p.pending);
      return null;
    }
    const found = await checkAndBuild(shell, check);
    if (found) return found;
    // Closing folds the new file's WAL into it; one still there would hold rows the file lacks.
    if (await shell.exists(`${p.build}-wal`)) return "the import could not be finished (its new file did not close)";
    await shell.rename(p.build, p.pending);
    return null;
  } finally {
    await removeQuietly(shell, [...withCompanions(p.check), ...withCompanions(p.build)]);
  }
}

// Why the staged file may not become the database, or null. Anything can lie
// under the staged name (a link, a file another program writes), so its bytes
// are read once and staged again through the same check as at staging.
async function stagedFileProblem(shell, p, check) {
  let data;
  try {
    data = toBytes(await shell.readFile(p.pending));
  } catch (err) {
    return `the file waiting to be imported cannot be used: the file cannot be read (${messageOf(err)})`;
  }
  const problem = await checkAndStage(shell, p, data, check);
  return problem ? `the file waiting to be imported cannot be used: ${problem}` : null;
}

const stillStaged = (p, err) => new Error(`could not apply the staged import (${messageOf(err)}); it stays staged at ${p.pending}`);

// Brings a staged import in without deleting the current database: the old
// file and its companions are moved aside and stay there until the new one has
// opened and migrated. Files left by a start that ended between those steps are
// sorted out first. Answers whether an import is on trial, and why an
// interrupted or unusable one was set aside.
async function applyPendingImportIfAny(shell, p, check) {
  const staged = await shell.exists(p.pending);
  const movedAside = await shell.exists(p.aside[0]);
  if (!staged && !movedAside) return { trial: false };

  await closeAllPools(shell);
  if (movedAside) {
    // Ended after the new file was renamed in: it is on trial again (a file
    // staged since waits for the next start).
    if (await shell.exists(p.main[0])) return { trial: true };
    if (staged) {
      // Ended between the renames: the old database comes back, the import does not.
      await restoreAside(shell, p, { liveAreItsOwn: true });
      await moveFiles(shell, withCompanions(p.pending), p.refused);
      console.warn("[db-desktop] an interrupted import was set aside at", p.refused[0]);
      return { trial: false, refused: "the import was interrupted before it was applied" };
    }
    // Ended while a refused import was being moved out.
    await restoreAside(shell, p, { liveAreItsOwn: false });
    return { trial: false };
  }

  let problem;
  try {
    problem = await stagedFileProblem(shell, p, check);
  } catch (err) {
    throw stillStaged(p, err);
  }
  if (problem) {
    await moveFiles(shell, withCompanions(p.pending), p.refused);
    console.warn("[db-desktop] refused the staged file:", problem);
    return { trial: false, refused: problem };
  }

  try {
    // Stale companions of an earlier aside file must not meet this one.
    for (const companion of p.aside.slice(1)) if (await shell.exists(companion)) await shell.remove(companion);
    await moveFiles(shell, p.main, p.aside);
    await shell.rename(p.pending, p.main[0]);
  } catch (err) {
    try {
      if (await shell.exists(p.aside[0])) await restoreAside(shell, p, { liveAreItsOwn: true });
    } catch (undoErr) {
      console.error("[db-desktop] could not restore", p.main[0], "from", p.aside[0], messageOf(undoErr));
    }
    throw stillStaged(p, err);
  }
  return { trial: true };
}

export function createDesktopDb() {
  let handle = null;
  let lastInsertId = null;

  const opened = () => {
    if (!handle) throw new Error("the database is not open (initDb has not run)");
    return handle;
  };

  return {
    // `check` (as at staging) looks at a staged file before it is let in;
    // `verify` (the migrations) runs on an imported file before the database
    // it replaces is let go. When either fails, the old one stays or comes
    // back and the answer says why the import was refused.
    async init({ check, verify } = {}) {
      const shell = await bindings();
      const p = await storePaths(shell, await shell.appConfigDir());
      const { trial, refused } = await applyPendingImportIfAny(shell, p, check);
      try {
        handle = await shell.SqlDatabase.load(DB_URL);
        if (trial) await verify?.();
      } catch (err) {
        if (!trial) throw err;
        const reason = messageOf(err);
        console.error("[db-desktop] refused the imported database:", reason);
        handle = null;
        await closeAllPools(shell);
        await moveFiles(shell, p.main, p.refused);
        if (await shell.exists(p.aside[0])) await restoreAside(shell, p, { liveAreItsOwn: false });
        handle = await shell.SqlDatabase.load(DB_URL);
        lastInsertId = null;
        return { refusedImport: reason };
      }
      if (trial) {
        await removeQuietly(shell, p.aside);
        console.log("[db-desktop] applied staged import from", p.pending);
      }
      return refused ? { refusedImport: refused } : {};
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

    // `check(query, { target })` looks at the candidate as a whole, opened by
    // the SQL service under its own name, and builds the file to stage from
    // its rows in a new one; only a file it passes is staged, as it built it.
    async stageImport(bytes, { check } = {}) {
      const data = toBytes(bytes);
      const shell = await bindings();
      const found = await checkAndStage(shell, await storePaths(shell, await shell.appConfigDir()), data, check);
      if (found) throw new Error(`Cannot import: ${found}.`);
    },
  };
}
