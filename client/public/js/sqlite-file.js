// What both store back ends need to know about SQLite files and statements.

// "SELECT last_insert_rowid() AS id", any case, free white space, optional ";".
const LAST_INSERT_ID_QUERY = /^\s*select\s+last_insert_rowid\(\)\s+as\s+id\s*(;\s*)?$/i;

export function isLastInsertIdQuery(sql) {
  return typeof sql === "string" && LAST_INSERT_ID_QUERY.test(sql);
}

const SQLITE_HEADER = "SQLite format 3\0";

// Why the bytes are not a complete SQLite database file, or null when they are.
export function sqliteFileProblem(bytes) {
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

export function toBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (Array.isArray(bytes)) return Uint8Array.from(bytes);
  throw new TypeError("expected the bytes of a database file");
}
