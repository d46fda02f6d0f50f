// The pages' way into the desktop shell: commands, events and windows over the
// bridge object that the shell puts on every page. Every command answers with
// its JSON result (an ArrayBuffer for raw bytes) or rejects with a plain text.

const bridge = () => {
  const b = window.__FERN_BRIDGE__;
  if (!b) throw new Error("the desktop shell bridge is not available on this page");
  return b;
};

/** Calls a shell command ("plugin:<service>|<command>"); `args` is sent as JSON, or as raw bytes. */
export function invoke(cmd, args = {}, options = undefined) {
  return bridge().invoke(cmd, args, options);
}

/** Registers a page function for the shell to call back; answers its number. */
export function transformCallback(callback, once = false) {
  return bridge().transformCallback(callback, once);
}

// --- Dialogs ------------------------------------------------------------------

/** A native OK/Cancel message dialog; resolves true exactly when OK was chosen. */
export async function dialogConfirm(message, options = {}) {
  const custom = options.okLabel !== undefined || options.cancelLabel !== undefined;
  const okLabel = options.okLabel ?? "Ok";
  const buttons = custom ? { OkCancelCustom: [okLabel, options.cancelLabel ?? "Cancel"] } : "OkCancel";
  const answer = await invoke("plugin:dialog|message", {
    message: String(message),
    title: options.title,
    kind: options.kind,
    buttons,
  });
  return answer === (custom ? okLabel : "Ok");
}

// --- Opening URLs -------------------------------------------------------------

/** Opens a web, mail or phone address with the desktop's default handler. */
export async function shellOpen(url) {
  await invoke("plugin:shell|open", { path: url });
}

// --- Events -------------------------------------------------------------------

const eventTarget = (target) => {
  if (target === undefined || target === null) return { kind: "Any" };
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target;
};

/**
 * Listens for a shell event in every window (or, with `options.target`, the one
 * with that label). The handler gets { event, id, payload }. Resolves to a
 * function that removes the listener.
 */
export async function listen(event, handler, options = {}) {
  const b = bridge();
  const handlerId = b.transformCallback(handler);
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: eventTarget(options.target), handler: handlerId });
  } catch (err) {
    b.unregisterCallback(handlerId);
    throw err;
  }
  return async () => {
    window.__FERN_EVENTS__.unregisterListener(event, eventId);
    b.unregisterCallback(handlerId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** Like `listen`, removed after the first delivery. */
export async function once(event, handler, options = {}) {
  let unlisten = null;
  let done = false;
  unlisten = await listen(
    event,
    (e) => {
      if (done) return;
      done = true;
      Promise.resolve(unlisten?.()).catch(() => {});
      handler(e);
    },
    options,
  );
  if (done) await unlisten();
  return unlisten;
}

/** Sends an event to every listener of that name in every window. */
export async function emit(event, payload) {
  await invoke("plugin:event|emit", { event, payload });
}

/** Sends an event to the listeners of one window or web view (a label, or a target object). */
export async function emitTo(target, event, payload) {
  await invoke("plugin:event|emit_to", { target: eventTarget(target), event, payload });
}

// --- Deep links ---------------------------------------------------------------

/** The URLs of the latest deep-link delivery since the program started, or null. */
export function getCurrentDeepLinkUrls() {
  return invoke("plugin:deep-link|get_current");
}

/** Calls the handler with the array of URLs of every later deep-link delivery. */
export function onOpenUrl(handler) {
  return listen("deep-link://new-url", (e) => handler(e.payload));
}

// --- Windows ------------------------------------------------------------------

/**
 * A shell window with its web view. `new WebviewWindow(label, { url, title,
 * width, height })` asks the shell for the window and returns at once; the
 * object then raises "created" on success or "error" with the failure text as
 * payload. Listen with `once(name, handler)` or `listen(name, handler)`.
 */
export class WebviewWindow {
  #handlers = new Map(); // notice name -> Set of handlers

  constructor(label, options = {}) {
    this.label = label;
    if (options[existing]) return;
    invoke("plugin:webview|create_webview_window", { options: { ...options, label } }).then(
      () => this.#notify("created", null),
      (err) => this.#notify("error", err),
    );
  }

  /** Calls the handler on every notice of that name; answers a function that removes it. */
  async listen(name, handler) {
    if (!this.#handlers.has(name)) this.#handlers.set(name, new Set());
    this.#handlers.get(name).add(handler);
    return () => this.#handlers.get(name)?.delete(handler);
  }

  /** Calls the handler on the next notice of that name only. */
  async once(name, handler) {
    const wrapped = (e) => {
      this.#handlers.get(name)?.delete(wrapped);
      handler(e);
    };
    return this.listen(name, wrapped);
  }

  /** Closes the window as its close button would. */
  async close() {
    await invoke("plugin:window|close", { label: this.label });
  }

  #notify(name, payload) {
    // Handlers registered right after `new` still hear an answer that is already in.
    queueMicrotask(() => {
      for (const h of [...(this.#handlers.get(name) ?? [])]) h({ event: name, windowLabel: this.label, payload });
    });
  }
}

const existing = Symbol("existing window");

/** The window that shows this page. */
export function getCurrentWebviewWindow() {
  return new WebviewWindow(bridge().metadata.currentWindow.label, { [existing]: true });
}

// --- SQL, files and paths -----------------------------------------------------

/**
 * A database of the shell's SQL service, by its name ("sqlite:" and a file
 * name in the application configuration directory).
 */
export class SqlDatabase {
  constructor(path) {
    this.path = path;
  }

  /** Opens (or reopens) the database; resolves to its handle. */
  static async load(path) {
    return new SqlDatabase(await invoke("plugin:sql|load", { db: path }));
  }

  /** A handle for a database loaded earlier, made without a call. */
  static get(path) {
    return new SqlDatabase(path);
  }

  /** Runs one statement; resolves to its rows, objects keyed by column name. */
  async select(query, bindValues) {
    return invoke("plugin:sql|select", { db: this.path, query, values: bindValues ?? [] });
  }

  /** Runs one statement; resolves to { rowsAffected, lastInsertId }. */
  async execute(query, bindValues) {
    const [rowsAffected, lastInsertId] = await invoke("plugin:sql|execute", {
      db: this.path,
      query,
      values: bindValues ?? [],
    });
    return { rowsAffected, lastInsertId };
  }

  /** Closes the named database, or every loaded one when no name is given. */
  async close(db) {
    return invoke("plugin:sql|close", db === undefined ? {} : { db });
  }
}

/** The per-user application data directory (not created). */
export function appDataDir() {
  return invoke("plugin:path|resolve_directory", { directory: 14 });
}

/** The per-user application configuration directory, where the database lives (not created). */
export function appConfigDir() {
  return invoke("plugin:path|resolve_directory", { directory: 13 });
}

/** The parts joined with "/" and normalised. */
export function join(...paths) {
  return invoke("plugin:path|join", { paths });
}

/** Whether anything exists at the path. */
export function exists(path, options) {
  return invoke("plugin:fs|exists", { path, options });
}

/** The whole file as a Uint8Array. */
export async function readFile(path, options) {
  return new Uint8Array(await invoke("plugin:fs|read_file", { path, options }));
}

/** Writes the whole file (created, or replaced); `options.mode` gives its permission bits. */
export async function writeFile(path, data, options) {
  const bytes = data instanceof Uint8Array || data instanceof ArrayBuffer || ArrayBuffer.isView(data) ? data : Uint8Array.from(data);
  await invoke("plugin:fs|write_file", bytes, {
    headers: { path: encodeURIComponent(path), options: JSON.stringify(options ?? {}) },
  });
}

/** Creates a directory; with `recursive` its missing parents too, and an existing one is fine. */
export async function mkdir(path, options) {
  await invoke("plugin:fs|mkdir", { path, options });
}

/** Deletes a file. */
export async function remove(path, options) {
  await invoke("plugin:fs|remove", { path, options });
}

/** Moves a file, replacing one at the new path. */
export async function rename(oldPath, newPath, options) {
  await invoke("plugin:fs|rename", { oldPath, newPath, options });
}
