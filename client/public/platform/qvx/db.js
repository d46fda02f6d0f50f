// Browser store back end: SQLite/WASM in a dedicated module worker started
// from `workerUrl`; see db-worker-core.js for the worker side.

// "SELECT last_insert_rowid() AS id", any case, free white space, optional ";".
const LAST_INSERT_ID_QUERY = /^\s*select\s+last_insert_rowid\(\)\s+as\s+id\s*(;\s*)?$/i;
const SQLITE_HEADER = "SQLite format 3\0";

function toBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (Array.isArray(bytes)) return Uint8Array.from(bytes);
  throw new TypeError("expected the bytes of a database file");
}

// Why the bytes are not a complete SQLite database file, or null when they are.
function sqliteFileProblem(bytes) {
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
      if (typeof sql === "string" && LAST_INSERT_ID_QUERY.test(sql)) return [{ id: lastInsertId }];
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
