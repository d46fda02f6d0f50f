// The desktop's token storage: localStorage's getItem/setItem over an in-memory
// copy of auth.json in the application data directory, so a sign-in survives a
// restart. Importing this module touches nothing; the shell is reached on first use.
import { errorText as messageOf } from "/js/error_text.js";

const TAG = "[auth_store_desktop]";
export const AUTH_FILE = "auth.json";
// The whole next content of auth.json, written before it is renamed into place.
// Found at a start, it is the newer one: a rename that had been done would have
// taken it away.
export const NEXT_FILE = "auth.json.next";
const OWNER_ONLY = 0o600;

let shellBindings = null;
const bindings = () =>
  (shellBindings ??= import("/js/vendor/shell-bindings.js").catch((err) => {
    shellBindings = null;
    throw err;
  }));

let cache = {};
let hydrated = false;
// A window without file access (the bank-link window) holds only what it was
// handed; its changes stay in memory.
let memoryOnly = false;
let writeChain = Promise.resolve();
// The file's paths once looked up, so that a write after a token refresh
// reaches the disk with its first call.
let paths = null;
// Whether the data directory is known to exist (a write then need not make it first).
let dirExists = false;
// Values this window has set that the file may not hold yet. Everything else in
// the cache may be replaced by what another window has written since.
const unsaved = new Map();
// Why the file does not hold this window's tokens (the last write failed), or null.
let writeFailure = null;
const failureListeners = new Set();

function setWriteFailure(reason) {
  if (reason === writeFailure) return;
  writeFailure = reason;
  for (const listener of failureListeners) {
    try {
      listener(reason);
    } catch (err) {
      console.warn(TAG, "a write-failure listener failed:", messageOf(err));
    }
  }
}

// Runs task after every earlier queued file operation; the returned promise never rejects.
function enqueue(task) {
  writeChain = writeChain.then(task).catch(() => {});
  return writeChain;
}

function parseStored(text) {
  const parsed = JSON.parse(text);
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw new Error("auth.json does not hold a JSON object");
  }
  const out = {};
  for (const [key, value] of Object.entries(parsed)) if (typeof value === "string") out[key] = value;
  return out;
}

async function readStoredObject(shell, path) {
  if (!(await shell.exists(path))) return {};
  dirExists = true;
  let bytes;
  try {
    bytes = await shell.readFile(path);
  } catch (err) {
    // A fifo or a link under the name: the entry itself goes aside, so the
    // next write makes a file of the store's own there.
    if (!/not a regular file/.test(messageOf(err))) throw err;
    await shell.rename(path, `${path}.refused`);
    throw new Error(`auth.json was not a regular file and was set aside at ${path}.refused`);
  }
  const text = new TextDecoder().decode(bytes);
  if (text.trim() === "") return {};
  return parseStored(text);
}

// The content a write left in NEXT_FILE before it could rename it, when that
// content is whole; null when there is none. A write cut short leaves no object.
async function readInterrupted(shell, next) {
  try {
    if (!(await shell.exists(next))) return null;
    dirExists = true;
    return parseStored(new TextDecoder().decode(await shell.readFile(next)));
  } catch {
    return null;
  }
}

// What the file holds now: the content of an interrupted write if it is whole
// (it is then put in place), else auth.json.
async function readCurrent(shell, { path, next }) {
  const interrupted = await readInterrupted(shell, next);
  if (!interrupted) return readStoredObject(shell, path);
  try {
    await shell.rename(next, path);
  } catch (err) {
    console.warn(TAG, "could not finish an interrupted write of auth.json:", messageOf(err));
  }
  return interrupted;
}

// The file's members in its order, this window's unsaved values winning, then
// the keys only this window knows.
function mergeFrom(stored) {
  const merged = {};
  for (const [key, value] of Object.entries(stored)) merged[key] = unsaved.has(key) ? unsaved.get(key) : value;
  for (const [key, value] of Object.entries(cache)) if (!Object.hasOwn(merged, key)) merged[key] = value;
  cache = merged;
}

async function authPaths(shell) {
  if (!paths) {
    const dir = await shell.appDataDir();
    paths = { dir, path: await shell.join(dir, AUTH_FILE), next: await shell.join(dir, NEXT_FILE) };
  }
  return paths;
}

export function hydrate() {
  return enqueue(async () => {
    try {
      const shell = await bindings();
      cache = await readCurrent(shell, await authPaths(shell));
      // A write that failed earlier is still owed to the file.
      for (const [key, value] of unsaved) cache[key] = value;
    } catch (err) {
      console.warn(TAG, "failed to hydrate auth.json, starting empty:", messageOf(err));
      cache = Object.fromEntries(unsaved);
    }
    hydrated = true;
  });
}

// Fills the cache from the given values instead of the file, for good: later
// writes and re-reads touch no file.
export function hydrateFrom(values) {
  memoryOnly = true;
  cache = {};
  for (const [key, value] of Object.entries(values ?? {})) if (typeof value === "string" && value !== "") cache[key] = value;
  unsaved.clear();
  hydrated = true;
}

// Re-reads the file so that tokens another window has rotated are seen before
// this window spends a refresh token.
export function reload() {
  return enqueue(async () => {
    if (memoryOnly) return;
    try {
      const shell = await bindings();
      mergeFrom(await readCurrent(shell, await authPaths(shell)));
    } catch (err) {
      console.warn(TAG, "failed to re-read auth.json:", messageOf(err));
    }
  });
}

// Writes the cache to NEXT_FILE, then renames it onto auth.json. The first
// call that reaches the disk writes the whole new content, so that a kill at
// any later point (a refresh has just spent the old token) leaves the new
// pair where the next start takes it. Within a window writes never overlap
// (the write chain); other windows do not write the file.
async function persist() {
  let shell;
  let written = null;
  try {
    shell = await bindings();
    const { dir, path, next } = await authPaths(shell);
    if (!dirExists) {
      try {
        await shell.mkdir(dir, { recursive: true });
      } catch {
        // the write below reports a real problem
      }
    }
    const saving = new Map(unsaved);
    const first = JSON.stringify(cache);
    written = next;
    // A fresh file gets 0600; an existing NEXT_FILE is one of ours.
    await shell.writeFile(next, new TextEncoder().encode(first), { mode: OWNER_ONLY });
    dirExists = true;

    // Merge rather than overwrite: another page may have stored a rotated pair.
    let stored = {};
    try {
      stored = await readStoredObject(shell, path);
    } catch {
      // an unreadable file is replaced by this window's cache
    }
    mergeFrom(stored);
    const merged = JSON.stringify(cache);
    if (merged !== first) await shell.writeFile(next, new TextEncoder().encode(merged), { mode: OWNER_ONLY });
    await shell.rename(next, path);
    written = null;
    for (const [key, value] of saving) if (unsaved.get(key) === value) unsaved.delete(key);
    setWriteFailure(null);
    return null;
  } catch (err) {
    console.warn(TAG, "failed to persist auth.json:", messageOf(err));
    // Looked up afresh next time.
    paths = null;
    dirExists = false;
    // A token kept only in memory is gone at the next start (a rotated refresh
    // token with it): the page must be able to say so.
    setWriteFailure(messageOf(err));
    if (written) {
      try {
        await shell.remove(written);
      } catch {
        // nothing more to do
      }
    }
    return writeFailure;
  }
}

export function getItem(key) {
  if (!hydrated) console.warn(TAG, "getItem called before hydrate() resolved");
  return Object.hasOwn(cache, key) ? cache[key] : null;
}

export function setItem(key, value) {
  const text = String(value);
  cache[key] = text;
  if (memoryOnly) return writeChain;
  unsaved.set(key, text);
  return enqueue(persist);
}

// Resolves once every write queued so far has finished; for a page about to
// leave. Like setItem's promise, it resolves to why the file does not hold the
// tokens (the last write failed), or null.
export function whenWritten() {
  return enqueue(() => writeFailure);
}

// Why the file does not hold this window's tokens, or null when it does.
export function writeProblem() {
  return writeFailure;
}

// Calls `listener(reason)` whenever that answer changes (null once a write
// succeeds again); returns a function that stops it.
export function onWriteProblem(listener) {
  failureListeners.add(listener);
  return () => failureListeners.delete(listener);
}

export const authStoreDesktop = { getItem, setItem, reload };
