// How the desktop SQL service binds values, shapes rows and words its errors,
// imitated over better-sqlite3 so Node tests see what the desktop would do.
import Database from "better-sqlite3";

// Extended result codes as SQLite numbers them; better-sqlite3 only gives names.
const CODES = {
  SQLITE_ERROR: 1, SQLITE_INTERNAL: 2, SQLITE_PERM: 3, SQLITE_ABORT: 4, SQLITE_BUSY: 5,
  SQLITE_LOCKED: 6, SQLITE_NOMEM: 7, SQLITE_READONLY: 8, SQLITE_INTERRUPT: 9, SQLITE_IOERR: 10,
  SQLITE_CORRUPT: 11, SQLITE_NOTFOUND: 12, SQLITE_FULL: 13, SQLITE_CANTOPEN: 14, SQLITE_PROTOCOL: 15,
  SQLITE_EMPTY: 16, SQLITE_SCHEMA: 17, SQLITE_TOOBIG: 18, SQLITE_CONSTRAINT: 19, SQLITE_MISMATCH: 20,
  SQLITE_MISUSE: 21, SQLITE_NOLFS: 22, SQLITE_AUTH: 23, SQLITE_FORMAT: 24, SQLITE_RANGE: 25,
  SQLITE_NOTADB: 26,
  SQLITE_ERROR_MISSING_COLLSEQ: 257, SQLITE_ERROR_RETRY: 513, SQLITE_BUSY_TIMEOUT: 773,
  SQLITE_CONSTRAINT_CHECK: 275, SQLITE_CONSTRAINT_COMMITHOOK: 531, SQLITE_CONSTRAINT_FOREIGNKEY: 787,
  SQLITE_CONSTRAINT_FUNCTION: 1043, SQLITE_CONSTRAINT_NOTNULL: 1299, SQLITE_CONSTRAINT_PRIMARYKEY: 1555,
  SQLITE_CONSTRAINT_TRIGGER: 1811, SQLITE_CONSTRAINT_UNIQUE: 2067, SQLITE_CONSTRAINT_VTAB: 2323,
  SQLITE_CONSTRAINT_ROWID: 2579, SQLITE_CONSTRAINT_DATATYPE: 3091,
};

function codeOf(name) {
  if (Object.hasOwn(CODES, name)) return CODES[name];
  const base = /^SQLITE_[A-Z]+/.exec(name ?? "")?.[0];
  return CODES[base] ?? 1;
}

// The failure text the service rejects with: a plain string, not an Error.
export function sqlErrorText(err) {
  if (err?.code?.startsWith?.("SQLITE_")) {
    return `error returned from database: (code: ${codeOf(err.code)}) ${err.message}`;
  }
  if (err instanceof RangeError && /too many parameter/i.test(err.message)) {
    return "error returned from database: (code: 25) column index out of range";
  }
  return String(err?.message ?? err);
}

// Values cross the bridge as JSON, then: null is NULL, a string text, every
// number a 64-bit double (better-sqlite3 binds plain numbers as doubles), and
// anything else its JSON text.
export function bindValues(values) {
  const wire = JSON.parse(JSON.stringify(values ?? []));
  return wire.map((v) => (v === null || typeof v === "string" || typeof v === "number" ? v : JSON.stringify(v)));
}

function rowOut(row) {
  for (const [k, v] of Object.entries(row)) {
    if (Buffer.isBuffer(v)) row[k] = [...v];
    else if (typeof v === "number" && !Number.isFinite(v)) row[k] = null;
  }
  return row;
}

export function openConnection(file) {
  const conn = new Database(file);
  conn.pragma("foreign_keys = OFF");
  conn.pragma("busy_timeout = 5000");
  // Without WAL every commit pays several fsyncs, which makes large test seeds crawl.
  // As the service does, wait for the lock the switch takes: SQLite does not
  // ask the busy handler for it.
  const until = Date.now() + 5000;
  for (;;) {
    try {
      conn.pragma("journal_mode = WAL");
      return conn;
    } catch (err) {
      if (err?.code !== "SQLITE_BUSY" || Date.now() >= until) throw err;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5);
    }
  }
}

// Placeholders left without a value bind NULL, as SQLite leaves them.
function withValues(stmt, values, fn) {
  const bound = [...values];
  for (;;) {
    try {
      return fn(stmt, bound);
    } catch (err) {
      if (err instanceof RangeError && /too few parameter/i.test(err.message) && bound.length < 32766) {
        bound.push(null);
        continue;
      }
      throw err;
    }
  }
}

// One statement per call; a failure is rethrown as the service's text.
export function select(conn, query, values) {
  try {
    const stmt = conn.prepare(query);
    const bound = bindValues(values);
    if (!stmt.reader) {
      withValues(stmt, bound, (s, b) => s.run(...b));
      return [];
    }
    return withValues(stmt, bound, (s, b) => s.all(...b)).map(rowOut);
  } catch (err) {
    throw sqlErrorText(err);
  }
}

export function execute(conn, query, values) {
  try {
    const stmt = conn.prepare(query);
    const info = withValues(stmt, bindValues(values), (s, b) => s.run(...b));
    return { rowsAffected: info.changes, lastInsertId: Number(info.lastInsertRowid) };
  } catch (err) {
    throw sqlErrorText(err);
  }
}
