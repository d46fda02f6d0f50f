// Whether a database file can become this app's database: SQLite finds it
// sound, and it holds our tables with the columns we read, at a schema version
// the migrations know (older is fine: the migrations bring it up).
import { migrations } from "/js/migrations.js";
import { errorText as messageOf } from "/js/error_text.js";

// Top-level pieces of a CREATE TABLE body: parentheses nest, commas split.
function definitions(body) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < body.length; i++) {
    if (body[i] === "(") depth++;
    else if (body[i] === ")") depth--;
    else if (body[i] === "," && depth === 0) {
      parts.push(body.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(body.slice(start));
  return parts.map((p) => p.trim()).filter(Boolean);
}

const CREATE_TABLE = /^\s*CREATE TABLE IF NOT EXISTS (\w+) \(([\s\S]*)\)\s*$/i;
const ADD_COLUMN = /^\s*ALTER TABLE (\w+) ADD COLUMN (\w+)/i;
const TABLE_CONSTRAINT = /^(FOREIGN|PRIMARY|UNIQUE|CHECK|CONSTRAINT)\b/i;

// table -> { version that creates it, column -> version that adds it }, read
// from the steps themselves so a new step needs no second list.
export function appSchema(steps = migrations) {
  const tables = new Map();
  for (const { version, up } of steps) {
    const created = CREATE_TABLE.exec(up);
    if (created) {
      const columns = new Map();
      for (const def of definitions(created[2])) {
        if (!TABLE_CONSTRAINT.test(def)) columns.set(/^\w+/.exec(def)[0], version);
      }
      tables.set(created[1], { version, columns });
      continue;
    }
    const added = ADD_COLUMN.exec(up);
    if (added) tables.get(added[1])?.columns.set(added[2], version);
  }
  return tables;
}

const CREATE_INDEX = /^\s*CREATE\s+(UNIQUE\s+)?INDEX\s+IF\s+NOT\s+EXISTS\s+(\w+)\s+ON\s+(\w+)/i;

// How SQLite keeps a CREATE statement's text, compared loosely: it drops
// "IF NOT EXISTS" and leaves the rest as written.
const definitionOf = (sql) =>
  String(sql ?? "")
    .replace(/\bIF\s+NOT\s+EXISTS\b/i, "")
    .replace(/\s+/g, " ")
    .replace(/\s*([(),])\s*/g, "$1")
    .trim()
    .toLowerCase();

// index -> { table, definition } for every index a step creates. A step that
// later drops one would still leave it allowed: older files hold it until then.
export function appIndexes(steps = migrations) {
  const indexes = new Map();
  for (const { up } of steps) {
    const created = CREATE_INDEX.exec(up);
    if (created) indexes.set(created[2], { table: created[3], definition: definitionOf(up) });
  }
  return indexes;
}

// SQLite's own objects: the AUTOINCREMENT counters, ANALYZE's statistics, and
// the indexes behind UNIQUE and PRIMARY KEY constraints (they have no SQL text).
function sqliteOwn({ type, name, sql }) {
  if (type === "table") return name === "sqlite_sequence" || /^sqlite_stat[1-4]$/.test(name);
  if (type === "index") return /^sqlite_autoindex_/.test(name) && sql == null;
  return false;
}

const SCHEMA_OBJECTS = "SELECT type, name, tbl_name AS tbl, sql FROM sqlite_master ORDER BY rowid";

// The objects of the file that the migrations do not make, named for the user.
// A trigger or a view would run inside the user's own statements once the file
// is their database, so none is let in; nor a table or index under another
// name or definition.
function foreignObjects(objects, schema, indexes) {
  const foreign = [];
  for (const object of objects) {
    const { type, name, tbl, sql } = object;
    if (sqliteOwn(object)) continue;
    let ours = false;
    if (type === "table") ours = schema.has(name) && /^\s*CREATE\s+TABLE\b/i.test(sql ?? "");
    else if (type === "index") {
      const index = indexes.get(name);
      ours = !!index && index.table === tbl && index.definition === definitionOf(sql);
    }
    if (!ours) foreign.push(type === "table" || tbl === name ? `${type} "${name}"` : `${type} "${name}" on ${tbl}`);
  }
  return foreign;
}

const TABLE_COLUMNS =
  "SELECT m.name AS tbl, p.name AS col FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table'";

// `query(sql)` runs one statement on the candidate file and answers its rows
// (or throws). Answers what is wrong with the file, or null when it will do.
export async function importProblem(query, steps = migrations) {
  let check;
  try {
    check = await query("PRAGMA quick_check");
  } catch (err) {
    return `the file is damaged (${messageOf(err)})`;
  }
  const verdict = check.map((r) => Object.values(r)[0]);
  if (verdict.length !== 1 || verdict[0] !== "ok") return `the file is damaged (${verdict[0] ?? "no answer from its check"})`;

  const found = new Map();
  try {
    for (const { tbl, col } of await query(TABLE_COLUMNS)) {
      if (!found.has(tbl)) found.set(tbl, new Set());
      found.get(tbl).add(col);
    }
  } catch (err) {
    return `the file's tables cannot be read (${messageOf(err)})`;
  }
  if (!found.get("schema_migrations")?.has("version")) {
    return "the file is not a Fern Path database (it has no schema_migrations table)";
  }

  let versions;
  try {
    versions = (await query("SELECT version FROM schema_migrations")).map((r) => r.version);
  } catch (err) {
    return `the file's schema version cannot be read (${messageOf(err)})`;
  }
  const schema = appSchema(steps);
  const ours = [...schema.keys()].some((t) => t !== "schema_migrations" && found.has(t));
  if (!ours && versions.some((v) => String(v) !== String(steps[0].version))) {
    return "the file is not a Fern Path database (none of its tables are there)";
  }
  const known = new Set(steps.map((s) => String(s.version)));
  const unknown = versions.filter((v) => !known.has(String(v)));
  if (unknown.length) {
    const newest = Math.max(...steps.map((s) => s.version));
    const theirs = unknown.map(Number).sort((a, b) => b - a)[0];
    return `the file comes from a newer version of Fern Path (schema version ${theirs}; this one knows up to ${newest})`;
  }
  const applied = new Set(versions.map(String));

  for (const [table, { version, columns }] of schema) {
    const have = found.get(table);
    if (!have) {
      // A step not yet applied creates the table at the next start.
      if (applied.has(String(version))) return `the file is not a Fern Path database (the ${table} table is missing)`;
      continue;
    }
    // A table that exists is kept as it is, so it must already have every
    // column, except those that a step still to run adds.
    const missing = [...columns].filter(([col, since]) => !have.has(col) && (since === version || applied.has(String(since))));
    if (missing.length) {
      return `the file is not a Fern Path database (the ${table} table lacks ${missing.map(([c]) => c).join(", ")})`;
    }
  }

  let objects;
  try {
    objects = await query(SCHEMA_OBJECTS);
  } catch (err) {
    return `the file's schema cannot be read (${messageOf(err)})`;
  }
  const foreign = foreignObjects(objects, schema, appIndexes(steps));
  if (foreign.length) return `the file holds schema objects that Fern Path does not create (${foreign.join(", ")})`;
  return null;
}
