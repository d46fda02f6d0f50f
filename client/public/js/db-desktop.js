// Desktop store back end: a real SQLite file held by the shell's SQL service,
// plus the file commands for staged imports and exports.
import { isLastInsertIdQuery, sqliteFileProblem, toBytes } from "./sqlite-file.js";
import { errorText as messageOf } from "./error_text.js";
import { report } from "/js/report.js";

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
// The step a swap has reached, written and synced before each of its stages:
// a start after a kill continues or undoes that step, never guesses it from
// the files it finds.
export const SWAP_STEP_FILE = "import_swap.json";
// A copy that an earlier start left moved aside with no record of its swap.
export const SET_ASIDE_FILE = "set_aside.db";
// Companions found beside the database that are not its own: under a name that
// no database of the app carries, so SQLite never plays them into one.
export const FOREIGN_COMPANION = "foreign_companion";
// Where a start looks at a copy of the database, so the database itself is
// never written while it is in doubt.
const PROBE_FILE = "store_probe.db";
// The export copies in flight, so a start after a kill removes what they left.
const EXPORT_RECORD = "export_copies.json";
const EXPORT_NAME = /^export-\d+-[0-9a-z]+\.db$/;

// A database file and what SQLite keeps beside it under its name: each goes
// where the file goes, as SQLite plays a leftover one into any file it finds.
const COMPANIONS = ["-wal", "-shm", "-journal"];
const withCompanions = (file) => [file, ...COMPANIONS.map((c) => `${file}${c}`)];
const asideOf = (path) => `${path}.replaced`;

async function storePaths(shell, dir) {
  const names = [DB_FILE, PENDING_IMPORT_FILE, REFUSED_IMPORT_FILE, CHECK_FILE, BUILD_FILE, SWAP_STEP_FILE, SET_ASIDE_FILE, FOREIGN_COMPANION, PROBE_FILE, EXPORT_RECORD];
  const [main, pending, refused, check, build, step, setAside, foreign, probe, exports] = await Promise.all(names.map((f) => shell.join(dir, f)));
  return {
    dir,
    main: withCompanions(main),
    aside: withCompanions(main).map(asideOf),
    pending,
    refused: withCompanions(refused),
    check,
    build,
    step,
    setAside: withCompanions(setAside),
    foreign: COMPANIONS.map((c) => `${foreign}${c}`),
    probe: withCompanions(probe),
    exports,
  };
}

async function closeAllPools(shell) {
  try {
    // Closing checkpoints the WAL; a pool of an earlier page load still holds the file.
    await shell.SqlDatabase.get(DB_URL).close();
  } catch {
    // Nothing was open, or it is closed already.
  }
}

// Whether this process holds the database open from an earlier page load: its
// companions are then that pool's own.
async function poolIsOpen(shell) {
  try {
    await shell.SqlDatabase.get(DB_URL).select("SELECT 1");
    return true;
  } catch {
    return false;
  }
}

// Moves a database file with its companions onto another name. A companion
// that the source lacks is removed at the target, so no stale one meets the file.
async function moveFiles(shell, from, to) {
  for (let i = 0; i < from.length; i++) {
    if (await shell.exists(from[i])) await shell.rename(from[i], to[i]);
    else if (i > 0 && (await shell.exists(to[i]))) await shell.remove(to[i]);
  }
}

const anyExists = async (shell, paths) => (await Promise.all(paths.map((f) => shell.exists(f)))).some(Boolean);

// Records the step a swap is about to take; the file service syncs it before answering.
const recordStep = (shell, p, step, extra = {}) =>
  shell.writeFile(p.step, new TextEncoder().encode(JSON.stringify({ step, ...extra })));

// The recorded step, or null. A record that cannot be read as one (not a
// regular file, not JSON) is set aside: the start then knows no step.
async function recordedStep(shell, p, notes) {
  if (!(await shell.exists(p.step))) return null;
  try {
    const record = JSON.parse(new TextDecoder().decode(toBytes(await shell.readFile(p.step))));
    if (["aside", "in", "back"].includes(record?.step)) return record;
    throw new Error("it names no step of a swap");
  } catch (err) {
    notes.push(await setAsideBad(shell, p.step, `the record of an import in progress could not be used (${messageOf(err)})`));
    return null;
  }
}

// Moves an entry that cannot serve under its name aside, never what a link
// there names; answers the line the page shows.
async function setAsideBad(shell, path, why) {
  const to = `${path}.refused`;
  try {
    await shell.rename(path, to);
    console.warn("[db-desktop] set aside", path, "as", to, why);
    return `${why}; it was set aside at ${to}.`;
  } catch (err) {
    console.warn("[db-desktop] could not set aside", path, messageOf(err));
    return `${why}; it could not be set aside (${messageOf(err)}).`;
  }
}

const INTERRUPTED = "the import was interrupted before it was applied";

// The staged file goes where refused imports are kept; the start goes on
// whether or not it could be moved.
async function refuseStaged(shell, p, reason) {
  try {
    await moveFiles(shell, withCompanions(p.pending), p.refused);
    console.warn("[db-desktop] refused the staged file:", reason);
    return { refused: reason };
  } catch (err) {
    console.warn("[db-desktop] could not set the staged file aside:", messageOf(err));
    return { refused: `${reason} (it could not be moved aside: ${messageOf(err)})` };
  }
}

// The old database back at the live name. It went aside checkpointed and
// alone, so only the file itself moves.
async function putOldBack(shell, p) {
  if ((await shell.exists(p.aside[0])) && !(await shell.exists(p.main[0]))) await shell.rename(p.aside[0], p.main[0]);
}

// Moves an import that failed its trial out to the refused name, with the
// companions its trial wrote, and puts the old database back (`hadOld`: there
// was one, as the record says). Each step can be taken again after a kill, so
// a start that finds the record repeats it.
async function moveRefusedImportOut(shell, p, hadOld) {
  await closeAllPools(shell);
  if (!hadOld) {
    // There was no old database: the next load starts a new one.
    if (await shell.exists(p.main[0])) await moveFiles(shell, p.main, p.refused);
  } else if (await shell.exists(p.aside[0])) {
    // While the old file is aside, whatever has the live name is the import's.
    if (await shell.exists(p.main[0])) await moveFiles(shell, p.main, p.refused);
    else for (let i = 1; i < p.main.length; i++) if (await shell.exists(p.main[i])) await shell.rename(p.main[i], p.refused[i]);
    await shell.rename(p.aside[0], p.main[0]);
  }
  await removeQuietly(shell, [p.step]);
}

// Continues or undoes the swap that a record says was under way. Answers
// whether an import is on trial and why one was refused.
async function resumeSwap(shell, p, record) {
  await closeAllPools(shell);
  if (record.step === "back") {
    await moveRefusedImportOut(shell, p, record.old !== false);
    return { trial: false, refused: record.reason || "the import could not be opened" };
  }
  // The staged file renamed in: it is on trial again.
  if (record.step === "in" && !(await shell.exists(p.pending)) && (await shell.exists(p.main[0]))) return { trial: true };
  // Ended before the staged file came in: the old database comes back, the import does not.
  await putOldBack(shell, p);
  const { refused } = (await shell.exists(p.pending)) ? await refuseStaged(shell, p, INTERRUPTED) : { refused: INTERRUPTED };
  console.warn("[db-desktop] an interrupted import was set aside at", p.refused[0]);
  await removeQuietly(shell, [p.step]);
  return { trial: false, refused };
}

// Files under the moved-aside name with no record of a swap: an earlier
// version's swap, or a copy left behind. When the live name is empty they are
// the data and come back; otherwise they go where they cannot be taken for it.
async function sortOutStrayAside(shell, p, notes) {
  if (!(await anyExists(shell, p.aside))) return {};
  await closeAllPools(shell);
  if (!(await shell.exists(p.main[0])) && (await shell.exists(p.aside[0]))) {
    // Companions at the live name stay: with the file moved first, they are its own.
    for (let i = 1; i < p.aside.length; i++) {
      if ((await shell.exists(p.aside[i])) && !(await shell.exists(p.main[i]))) await shell.rename(p.aside[i], p.main[i]);
    }
    await shell.rename(p.aside[0], p.main[0]);
    // A file still staged was the one being brought in.
    if (await shell.exists(p.pending)) return refuseStaged(shell, p, INTERRUPTED);
    notes.push(`Your data was found moved aside by an earlier start and is back in use (${p.main[0]}).`);
    return {};
  }
  await moveFiles(shell, p.aside, p.setAside);
  notes.push(`A copy of earlier data was found beside your data and set aside at ${p.setAside[0]}; the data in use is ${p.main[0]}.`);
  return {};
}

// Whether the files written under the probe name hold the app's bookkeeping table.
async function probeHoldsMigrations(shell, p, files) {
  const name = `sqlite:${PROBE_FILE}`;
  await removeQuietly(shell, p.probe);
  try {
    for (const [suffix, bytes] of files) await shell.writeFile(`${p.probe[0]}${suffix}`, bytes);
    const probe = await shell.SqlDatabase.load(name);
    try {
      const rows = await probe.select("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
      return rows[0]?.n > 0;
    } finally {
      await probe.close(name);
    }
  } catch {
    return false;
  } finally {
    await removeQuietly(shell, p.probe);
  }
}

const notTheApps = (p) =>
  new Error(`${p.main[0]} is not a Fern Path database; it was left as it is. Move it elsewhere to start with a new one.`);

// Companions that a process which did not close the database left beside it
// are played into it at the next open. When the file alone is the app's
// database and with them it is not, they belong to another file: they are set
// aside and the file opens alone. Only copies are opened to tell.
async function guardCompanions(shell, p, notes) {
  const rows = [p.main[1], p.main[3]];
  if (!(await shell.exists(p.main[0])) || !(await anyExists(shell, rows)) || (await poolIsOpen(shell))) return;
  const file = toBytes(await shell.readFile(p.main[0]));
  const companions = [];
  for (const path of rows) if (await shell.exists(path)) companions.push([path.slice(p.main[0].length), toBytes(await shell.readFile(path))]);
  const alone = await probeHoldsMigrations(shell, p, [["", file]]);
  const together = await probeHoldsMigrations(shell, p, [["", file], ...companions]);
  if (together) return;
  if (!alone) {
    if (file.length > 0) throw notTheApps(p);
    return;
  }
  const moved = [];
  for (let i = 1; i < p.main.length; i++) {
    if (!(await shell.exists(p.main[i]))) continue;
    await shell.rename(p.main[i], p.foreign[i - 1]);
    moved.push(p.foreign[i - 1]);
  }
  console.warn("[db-desktop] set aside companions that were not the database's own:", moved.join(", "));
  notes.push(`Files beside your data that did not belong to it were set aside at ${moved.join(", ")}; the data in use is ${p.main[0]}.`);
}

const noSpace = (err) => /no space left|disk is full|ENOSPC/i.test(messageOf(err));

const waits = (err) =>
  noSpace(err)
    ? `The import waits for free disk space (${messageOf(err)}). Your current data is in use; the import is applied at a start once there is room.`
    : `The import could not be applied yet (${messageOf(err)}). Your current data is in use; the import stays staged and is tried again at the next start.`;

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

// Brings a staged import in without deleting the current database: the old
// file is checkpointed, closed and moved aside, and stays there until the new
// one has opened and migrated. Each stage is recorded before it is taken.
// Answers whether an import is on trial, why one was refused, or why it waits.
async function applyPendingImportIfAny(shell, p, check) {
  if (!(await shell.exists(p.pending))) return { trial: false };
  let problem;
  try {
    problem = await stagedFileProblem(shell, p, check);
  } catch (err) {
    return { trial: false, waits: waits(err) };
  }
  if (problem) return { trial: false, ...(await refuseStaged(shell, p, problem)) };

  try {
    // No committed row may sit in a companion when the file moves: a pool
    // closed, or a file opened and closed, is checkpointed into its main file.
    await closeAllPools(shell);
    if (await anyExists(shell, [p.main[1], p.main[3]])) {
      await shell.SqlDatabase.load(DB_URL);
      await closeAllPools(shell);
      if (await anyExists(shell, [p.main[1], p.main[3]])) throw new Error("the current data could not be written out in full");
    }
    // An index file holds no rows, and must not meet the file coming in.
    await removeQuietly(shell, [p.main[2]]);
    await recordStep(shell, p, "aside");
    if (await shell.exists(p.main[0])) await shell.rename(p.main[0], p.aside[0]);
    await recordStep(shell, p, "in");
    await shell.rename(p.pending, p.main[0]);
  } catch (err) {
    try {
      await putOldBack(shell, p);
      await removeQuietly(shell, [p.step]);
    } catch (undoErr) {
      report("db-desktop", `could not restore ${p.main[0]} from ${p.aside[0]}`, undoErr);
    }
    console.warn("[db-desktop] the staged import waits:", messageOf(err));
    return { trial: false, waits: waits(err) };
  }
  return { trial: true };
}

// Removes the export copies that a page which ended during an export left.
async function removeLeftExports(shell, p) {
  if (!(await shell.exists(p.exports))) return;
  let names = [];
  try {
    names = JSON.parse(new TextDecoder().decode(toBytes(await shell.readFile(p.exports))));
  } catch {
    // An unreadable record names nothing; it goes all the same.
  }
  // Only names an export makes: the record cannot lead the removal elsewhere.
  const copies = (Array.isArray(names) ? names : []).filter((n) => typeof n === "string" && EXPORT_NAME.test(n));
  for (const name of copies) await removeQuietly(shell, withCompanions(await shell.join(p.dir, name)));
  await removeQuietly(shell, [p.exports]);
}

// Whether the open database is the app's: its bookkeeping table, or nothing at all yet.
async function isTheApps(handle) {
  const [row] = await handle.select(
    "SELECT count(*) AS n, sum(type = 'table' AND name = 'schema_migrations') AS ours FROM sqlite_master",
  );
  return !row || row.n === 0 || row.ours > 0;
}

// The names of this page's export copies in flight, kept in a record beside
// them; the record's writes run one at a time.
const exportsInFlight = new Set();
let exportRecordWrites = Promise.resolve();

function noteExport(shell, record, name, running) {
  if (running) exportsInFlight.add(name);
  else exportsInFlight.delete(name);
  const write = () =>
    exportsInFlight.size
      ? shell.writeFile(record, new TextEncoder().encode(JSON.stringify([...exportsInFlight])))
      : shell.exists(record).then((there) => there && shell.remove(record));
  exportRecordWrites = exportRecordWrites.then(write, write);
  // Without the record the copy is still removed by the export itself.
  return exportRecordWrites.catch((err) => console.warn("[db-desktop] could not note the export copy:", messageOf(err)));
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
    // `notices` gathers what the start set aside or left waiting, for the page,
    // also when the start then fails.
    async init({ check, verify, notices: notes = [] } = {}) {
      const shell = await bindings();
      const p = await storePaths(shell, await shell.appConfigDir());
      const record = await recordedStep(shell, p, notes);
      let outcome;
      if (record) {
        outcome = await resumeSwap(shell, p, record);
      } else {
        const stray = await sortOutStrayAside(shell, p, notes);
        await guardCompanions(shell, p, notes);
        outcome = stray.refused ? { trial: false, ...stray } : await applyPendingImportIfAny(shell, p, check);
      }
      const { trial, refused } = outcome;
      if (outcome.waits) notes.push(outcome.waits);
      await removeLeftExports(shell, p);
      try {
        handle = await shell.SqlDatabase.load(DB_URL);
        if (trial) await verify?.();
      } catch (err) {
        if (!trial) throw err;
        const reason = messageOf(err);
        report("db-desktop", "refused the imported database", reason);
        handle = null;
        const old = await shell.exists(p.aside[0]);
        try {
          await recordStep(shell, p, "back", { reason, old });
        } catch {
          // Unrecorded, a later start finds the import on trial and refuses it again.
        }
        await moveRefusedImportOut(shell, p, old);
        handle = await shell.SqlDatabase.load(DB_URL);
        lastInsertId = null;
        return { refusedImport: reason, notices: notes };
      }
      if (trial) {
        await removeQuietly(shell, [...p.aside, p.step]);
        console.log("[db-desktop] applied staged import from", p.pending);
      } else if (!(await isTheApps(handle))) {
        await closeAllPools(shell);
        handle = null;
        throw notTheApps(p);
      }
      return { ...(refused ? { refusedImport: refused } : {}), ...(notes.length ? { notices: notes } : {}) };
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
      const record = await shell.join(dir, EXPORT_RECORD);
      await noteExport(shell, record, name, true);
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
        await noteExport(shell, record, name, false);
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
