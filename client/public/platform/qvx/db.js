// Browser store back end: SQLite/WASM in a dedicated module worker started
// from `workerUrl`; see db-worker-core.js for the worker side.

import { isLastInsertIdQuery, sqliteFileProblem, toBytes } from "/js/sqlite-file.js";

const messageOf = (err) => err?.message ?? String(err);

// undefined travels as null, the way a JSON bridge would carry it.
const cleanBind = (bind) => (bind ?? []).map((v) => (v === undefined ? null : v));

// This SQLite build reads UTF-8 files only; a UTF-16 one reads as damaged.
const UTF16_ENCODINGS = { 2: "UTF-16le", 3: "UTF-16be" };
const utf16EncodingOf = (bytes) => UTF16_ENCODINGS[(bytes[56] << 24) | (bytes[57] << 16) | (bytes[58] << 8) | bytes[59]];

// One page at a time has the store. The page that has it holds a Web Lock for
// its whole life and says so on a channel of the same name, so another page
// learns at once that the store is taken, before it starts a worker or touches
// a file. A page that is going away (a reload) no longer answers, and its lock
// comes free a moment later: a silent holder is waited for this long.
const SILENT_HOLDER_MS = 5000;

function storeInUse() {
  return Object.assign(
    new Error("the database is in use (another tab has it open); close other Fern Path tabs and reload"),
    { code: "store_in_use" },
  );
}

// Resolves true once this page holds the store, false when another page has it.
// The lock is only ever asked for if it is free at once: a request that waits in
// the queue could be granted after this page has given up on it.
function claimStore(name) {
  const locks = globalThis.navigator?.locks;
  if (typeof locks?.request !== "function" || typeof BroadcastChannel !== "function") return Promise.resolve(true);
  return new Promise((resolve) => {
    const channel = new BroadcastChannel(name);
    const until = Date.now() + SILENT_HOLDER_MS;
    let answered = false;
    channel.onmessage = ({ data }) => {
      if (data === "held") answered = true;
    };
    const hold = () => {
      channel.onmessage = ({ data }) => {
        if (data === "who") channel.postMessage("held");
      };
      channel.postMessage("held"); // to pages that asked meanwhile
      resolve(true);
      return new Promise(() => {}); // held until the page goes
    };
    const attempt = () => {
      locks.request(name, { ifAvailable: true }, (lock) => (lock ? hold() : null)).then((held) => {
        if (held !== null) return;
        if (answered || Date.now() >= until) {
          channel.close();
          resolve(false);
        } else {
          setTimeout(attempt, 50);
        }
      }, () => {
        // No lock to be had here (a storage-less context): the worker's try at the files tells.
        channel.close();
        resolve(true);
      });
    };
    channel.postMessage("who");
    attempt();
  });
}

export function createDb({ workerUrl, dbName, idbName }) {
  let claim = null;
  let worker = null;
  let broken = null;
  let nextId = 1;
  const pending = new Map();
  let lastInsertId = null;

  function start() {
    worker = new Worker(workerUrl, { type: "module", name: `${dbName}-db` });
    worker.onmessage = ({ data }) => {
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      if (data.ok) call.ok(data.result);
      else call.fail(Object.assign(new Error(data.error), data.code ? { code: data.code } : {}));
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      broken = new Error(`the database worker failed to start (${event.message || "could not load " + workerUrl})`);
      for (const call of pending.values()) call.fail(broken);
      pending.clear();
    };
  }

  async function call(op, args = {}, transfer = []) {
    claim ??= claimStore(`${dbName}-store`);
    if (!(await claim)) throw storeInUse();
    if (broken) throw broken;
    if (!worker) start();
    return new Promise((ok, fail) => {
      const id = nextId++;
      pending.set(id, { ok, fail });
      worker.postMessage({ id, op, ...args }, transfer);
    });
  }

  return {
    // A staged import opens in a file of its own; `verify` (the migrations)
    // decides whether it replaces the old one or the old one stays.
    async init({ verify } = {}) {
      const opened = await call("open", { name: dbName, idbName });
      if (!opened?.trial) return opened?.refusedImport ? { refusedImport: opened.refusedImport } : {};
      try {
        await verify?.();
      } catch (err) {
        const reason = messageOf(err);
        await call("refuseImport", { reason });
        lastInsertId = null;
        return { refusedImport: reason };
      }
      await call("keepImport");
      return {};
    },

    async exec(sql, bind = []) {
      if (isLastInsertIdQuery(sql)) return [{ id: lastInsertId }];
      return call("exec", { sql, bind: cleanBind(bind) });
    },

    async run(sql, bind = []) {
      // The id comes with this insert's own answer, so concurrent creates each keep theirs.
      const result = await call("run", { sql, bind: cleanBind(bind) });
      lastInsertId = result.lastInsertId;
      return null;
    },

    async export() {
      return call("export");
    },

    // `check(query, { target })` looks at the candidate as a whole, opened in
    // memory by the worker, and builds the file to stage from its rows in a new
    // in-memory database there; only a file it passes is staged, as it built it.
    async stageImport(bytes, { check } = {}) {
      const data = toBytes(bytes);
      const problem = sqliteFileProblem(data);
      if (problem) throw new Error(`Cannot import: ${problem}.`);
      const utf16 = utf16EncodingOf(data);
      if (utf16) {
        throw new Error(
          `Cannot import: the file stores its text as ${utf16}, which the browser version cannot read ` +
            "(only UTF-8); the desktop app can import it.",
        );
      }
      if (!check) {
        await call("stage", { bytes: data.slice() });
        return;
      }
      let found;
      try {
        await call("openProbe", { bytes: data.slice() });
        await call("openBuild");
        found = await check((sql, bind = []) => call("execProbe", { sql, bind: cleanBind(bind) }), {
          target: {
            exec: (sql, bind = []) => call("execBuild", { sql, bind: cleanBind(bind) }),
            run: (sql, bind = []) => call("runBuild", { sql, bind: cleanBind(bind) }),
          },
        });
        if (!found) await call("stageBuild");
      } catch (err) {
        found = `the file cannot be opened (${messageOf(err)})`;
      } finally {
        await call("closeProbe").catch(() => {});
      }
      if (found) throw new Error(`Cannot import: ${found}.`);
    },
  };
}
