// The desktop's token storage: localStorage's getItem/setItem over an in-memory
// copy of auth.json in the application data directory, so a sign-in survives a
// restart. Importing this module touches nothing; the shell is reached on first use.
import { errorText as messageOf } from "/js/error_text.js";

const TAG = "[auth_store_desktop]";
export const AUTH_FILE = "auth.json";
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

async function readStoredObject(shell, path) {
  if (!(await shell.exists(path))) return {};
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
  const parsed = JSON.parse(text);
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw new Error("auth.json does not hold a JSON object");
  }
  const out = {};
  for (const [key, value] of Object.entries(parsed)) if (typeof value === "string") out[key] = value;
  return out;
}

// The file's members in its order, this window's unsaved values winning, then
// the keys only this window knows.
function mergeFrom(stored) {
  const merged = {};
  for (const [key, value] of Object.entries(stored)) merged[key] = unsaved.has(key) ? unsaved.get(key) : value;
  for (const [key, value] of Object.entries(cache)) if (!Object.hasOwn(merged, key)) merged[key] = value;
  cache = merged;
}

async function authPath(shell) {
  return shell.join(await shell.appDataDir(), AUTH_FILE);
}

export function hydrate() {
  return enqueue(async () => {
    try {
      const shell = await bindings();
      cache = await readStoredObject(shell, await authPath(shell));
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
      mergeFrom(await readStoredObject(shell, await authPath(shell)));
    } catch (err) {
      console.warn(TAG, "failed to re-read auth.json:", messageOf(err));
    }
  });
}

async function persist() {
  let shell;
  let tmp = null;
  try {
    shell = await bindings();
    const dir = await shell.appDataDir();
    try {
      await shell.mkdir(dir, { recursive: true });
    } catch {
      // it usually exists; the write below reports a real problem
    }
    const path = await shell.join(dir, AUTH_FILE);

    // Merge rather than overwrite: another window may have stored a rotated pair.
    let stored = {};
    try {
      stored = await readStoredObject(shell, path);
    } catch {
      // an unreadable file is replaced by this window's cache
    }
    mergeFrom(stored);
    const written = new Map(unsaved);
    const bytes = new TextEncoder().encode(JSON.stringify(cache));

    // A fresh temporary file is always created, so it gets 0600; the rename then
    // swaps it in whole, and a crash never leaves half a file.
    const suffix = Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) => b.toString(16).padStart(2, "0")).join("");
    tmp = await shell.join(dir, `${AUTH_FILE}.${suffix}.tmp`);
    await shell.writeFile(tmp, bytes, { mode: OWNER_ONLY });
    await shell.rename(tmp, path);
    tmp = null;
    for (const [key, value] of written) if (unsaved.get(key) === value) unsaved.delete(key);
    setWriteFailure(null);
    return null;
  } catch (err) {
    console.warn(TAG, "failed to persist auth.json:", messageOf(err));
    // A token kept only in memory is gone at the next start (a rotated refresh
    // token with it): the page must be able to say so.
    setWriteFailure(messageOf(err));
    if (tmp) {
      try {
        await shell.remove(tmp);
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
