// A stand-in for the desktop shell's bridge object with its SQL, file and path
// services over real files in a temp folder. Install it on globalThis BEFORE
// importing any front-end module (they test for the bridge at load time):
//
//   const bridge = installFakeBridge();
//   const { initDb } = await import("/js/db.js");
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join as pathJoin, posix } from "node:path";
import { execute, openConnection, select } from "./desktop_sql.js";

const CONNECTIONS_PER_POOL = 2;

const newRoot = (prefix = "fern-bridge-") => mkdtempSync(pathJoin(tmpdir(), prefix));

export function installFakeBridge({ root = newRoot() } = {}) {
  let configDir = pathJoin(root, "config", "com.fernpath.app");
  let dataDir = pathJoin(root, "data", "com.fernpath.app");
  const pools = new Map(); // name -> { conns, next, closed }
  const calls = [];
  const failures = []; // { cmd, match, text }, each used once
  // A kill after the n-th file change: the folder as it was at that moment
  // (the open pools' WAL included, unchecked), and every later call refused.
  const CHANGES = new Set(["plugin:fs|write_file", "plugin:fs|rename", "plugin:fs|remove", "plugin:fs|mkdir"]);
  let kill = null; // { after, seen, snapshot } of killAfter
  let death = null; // { left, match, died, dead, realFetch } of dieAfter
  const snapshotOf = (dir) =>
    new Map(readdirSync(dir).filter((f) => lstatSync(pathJoin(dir, f)).isFile()).map((f) => [f, readFileSync(pathJoin(dir, f))]));

  const allowed = (path) =>
    typeof path === "string" && [configDir, dataDir].some((d) => path === d || path.startsWith(`${d}/`)) && !path.split("/").includes("..");
  const guard = (path) => {
    if (!allowed(path)) throw `forbidden path: ${path}`;
    return path;
  };
  const osText = (err) => err?.message ?? String(err);

  function pool(name) {
    const p = pools.get(name);
    if (!p) throw `database ${name} not loaded`;
    if (p.closed) throw "attempted to acquire a connection on a closed pool";
    // Consecutive statements land on different connections, as on the desktop.
    const conn = p.conns[p.next];
    p.next = (p.next + 1) % p.conns.length;
    return conn;
  }

  function closePool(p) {
    if (p.closed) return;
    for (const c of p.conns) c.close();
    p.closed = true;
  }

  const commands = {
    "plugin:sql|load": ({ db }) => {
      const file = pathJoin(configDir, db.replace(/^sqlite:/, ""));
      mkdirSync(configDir, { recursive: true });
      const old = pools.get(db);
      if (old) closePool(old);
      const conns = [];
      for (let i = 0; i < CONNECTIONS_PER_POOL; i++) {
        conns.push(openConnection(file));
      }
      pools.set(db, { conns, next: 0, closed: false });
      return db;
    },
    "plugin:sql|select": ({ db, query, values }) => select(pool(db), query, values),
    "plugin:sql|execute": ({ db, query, values }) => {
      const r = execute(pool(db), query, values);
      return [r.rowsAffected, r.lastInsertId];
    },
    "plugin:sql|close": (args) => {
      if (args?.db !== undefined) {
        const p = pools.get(args.db);
        if (!p) throw `database ${args.db} not loaded`;
        closePool(p);
      } else {
        for (const p of pools.values()) closePool(p);
      }
      return true;
    },
    "plugin:path|resolve_directory": ({ directory }) => {
      if (directory === 13) return configDir;
      if (directory === 14) return dataDir;
      throw `unknown directory ${directory}`;
    },
    "plugin:path|join": ({ paths }) => posix.join(...paths),
    // As the service: whatever has the name exists, a link included; only a
    // regular file is read, never through a link, and never by waiting on it.
    "plugin:fs|exists": ({ path }) => lstatSync(guard(path), { throwIfNoEntry: false }) !== undefined,
    "plugin:fs|read_file": ({ path }) => {
      guard(path);
      const entry = lstatSync(path, { throwIfNoEntry: false });
      if (entry && entry.isDirectory()) throw `failed to open file at path: ${path} with error: Is a directory`;
      if (entry && !entry.isFile()) throw `failed to open file at path: ${path} with error: not a regular file`;
      try {
        const b = readFileSync(path);
        return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
      } catch (err) {
        throw `failed to open file at path: ${path} with error: ${osText(err)}`;
      }
    },
    "plugin:fs|write_file": (body, options) => {
      const path = guard(decodeURIComponent(options?.headers?.path ?? ""));
      const opts = JSON.parse(options?.headers?.options ?? "{}") ?? {};
      try {
        writeFileSync(path, body, opts.mode !== undefined ? { mode: opts.mode } : undefined);
      } catch (err) {
        throw `failed to write bytes to file at path: ${path} with error: ${osText(err)}`;
      }
      return null;
    },
    "plugin:fs|mkdir": ({ path, options }) => {
      guard(path);
      try {
        mkdirSync(path, { recursive: !!options?.recursive });
      } catch (err) {
        throw `failed to create directory at path: ${path} with error: ${osText(err)}`;
      }
      return null;
    },
    "plugin:fs|remove": ({ path }) => {
      guard(path);
      try {
        rmSync(path);
      } catch (err) {
        throw `failed to remove path: ${path} with error: ${osText(err)}`;
      }
      return null;
    },
    "plugin:fs|rename": ({ oldPath, newPath }) => {
      guard(oldPath);
      guard(newPath);
      try {
        renameSync(oldPath, newPath);
      } catch (err) {
        throw `failed to rename old path: ${oldPath} to new path: ${newPath} with error: ${osText(err)}`;
      }
      return null;
    },
  };

  const bridge = {
    get configDir() {
      return configDir;
    },
    get dataDir() {
      return dataDir;
    },
    get root() {
      return root;
    },
    calls,
    // A new, empty home for the next test (pools closed, no files, no calls).
    reset({ prefix } = {}) {
      bridge.revive();
      bridge.closeAll();
      pools.clear();
      calls.length = 0;
      failures.length = 0;
      kill = null;
      rmSync(root, { recursive: true, force: true });
      root = newRoot(prefix);
      configDir = pathJoin(root, "config", "com.fernpath.app");
      dataDir = pathJoin(root, "data", "com.fernpath.app");
    },
    // The next call of `command` (whose arguments pass `match`) rejects with `text` instead of running.
    failNext(command, text, match = () => true) {
      failures.push({ cmd: command, match, text });
    },
    closeAll() {
      for (const p of pools.values()) closePool(p);
    },
    // The process dies right after the n-th file change from now on (or the
    // n-th call that `counts`).
    killAfter(n, counts = (cmd) => CHANGES.has(cmd)) {
      kill = { after: n, seen: 0, snapshot: null, counts };
    },
    // The call after which the kill came, or null when none did; the next
    // process then finds the folder as the kill left it, the pools gone
    // without a checkpoint.
    revive() {
      const happened = kill?.snapshot ? kill.by : null;
      if (happened) {
        bridge.closeAll();
        for (const f of readdirSync(configDir)) if (!kill.snapshot.has(f)) rmSync(pathJoin(configDir, f), { force: true });
        for (const [f, bytes] of kill.snapshot) writeFileSync(pathJoin(configDir, f), bytes);
      }
      kill = null;
      return happened;
    },
    // The process ends once `count` calls of a command that passes `match` (a
    // file command unless told) have reached the disk: from then on no call and
    // no fetch answers or goes out. Resolves at that moment. afterDeath() stands
    // for the next start, over the files as they were left.
    dieAfter(count, match = (cmd) => cmd.startsWith("plugin:fs|")) {
      let died;
      const at = new Promise((resolve) => (died = resolve));
      const realFetch = globalThis.fetch;
      death = { left: count, match, died, dead: false, realFetch };
      globalThis.fetch = (...args) => (death?.dead ? new Promise(() => {}) : realFetch(...args));
      if (count === 0) die();
      return at;
    },
    // Undoes dieAfter: calls and fetches answer again.
    afterDeath() {
      if (death) globalThis.fetch = death.realFetch;
      death = null;
    },
    async invoke(cmd, args = {}, options = undefined) {
      calls.push({ cmd, args: args instanceof Uint8Array ? { bytes: args.length } : args, options });
      await null; // answers never arrive synchronously
      if (kill?.snapshot) throw "killed";
      if (death?.dead) return new Promise(() => {});
      const f = failures.findIndex((x) => x.cmd === cmd && x.match(args, options));
      if (f >= 0) throw failures.splice(f, 1)[0].text;
      const fn = commands[cmd];
      if (!fn) throw `command ${cmd} not found`;
      // The page's values arrive as JSON, as they would over the real bridge.
      const wire = args instanceof Uint8Array ? args : JSON.parse(JSON.stringify(args ?? {}));
      const answer = fn(wire, options);
      if (kill && kill.counts(cmd, wire) && ++kill.seen === kill.after) {
        kill.snapshot = snapshotOf(configDir);
        kill.by = { cmd, args: wire };
      }
      if (death && death.match(cmd) && --death.left === 0) {
        die();
        return new Promise(() => {});
      }
      return answer;
    },
    transformCallback: () => 0,
    unregisterCallback: () => {},
    metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main" } },
  };
  function die() {
    death.dead = true;
    death.died();
  }
  process.on("exit", () => {
    bridge.closeAll();
    rmSync(root, { recursive: true, force: true });
  });
  globalThis.__FERN_BRIDGE__ = bridge;
  return bridge;
}
