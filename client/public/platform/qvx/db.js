// Browser store back end: SQLite/WASM in a dedicated module worker started
// from `workerUrl`; see db-worker-core.js for the worker side.

import { isLastInsertIdQuery, sqliteFileProblem, toBytes } from "/js/sqlite-file.js";

// undefined travels as null, the way a JSON bridge would carry it.
const cleanBind = (bind) => (bind ?? []).map((v) => (v === undefined ? null : v));

export function createDb({ workerUrl, dbName, idbName }) {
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
      else call.fail(new Error(data.error));
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      broken = new Error(`the database worker failed to start (${event.message || "could not load " + workerUrl})`);
      for (const call of pending.values()) call.fail(broken);
      pending.clear();
    };
  }

  function call(op, args = {}, transfer = []) {
    if (broken) return Promise.reject(broken);
    if (!worker) start();
    return new Promise((ok, fail) => {
      const id = nextId++;
      pending.set(id, { ok, fail });
      worker.postMessage({ id, op, ...args }, transfer);
    });
  }

  return {
    async init() {
      await call("open", { name: dbName, idbName });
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

    async stageImport(bytes) {
      const data = toBytes(bytes);
      const problem = sqliteFileProblem(data);
      if (problem) throw new Error(`Cannot import: ${problem}.`);
      await call("stage", { bytes: data.slice() });
    },
  };
}
