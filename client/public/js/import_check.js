// Whether a database file can become this app's database: it holds exactly
// the schema that the migrations make at a version they know (older is fine:
// the migrations bring it up), and SQLite finds it sound.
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

// SQLite's statistics tables, which ANALYZE makes in any file, in the one
// form SQLite gives them. Their rows steer only the query planner.
const STATISTICS = new Map([
  ["sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)"],
  ["sqlite_stat2", "CREATE TABLE sqlite_stat2(tbl,idx,sampleno,sample)"],
  ["sqlite_stat3", "CREATE TABLE sqlite_stat3(tbl,idx,neq,nlt,ndlt,sample)"],
  ["sqlite_stat4", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)"],
]);

// A CREATE statement's text as SQLite keeps it, compared with runs of white
// space as one and none beside brackets and commas; letter case and every
// word count, since the text is what SQLite builds the table from.
// Quoted text (a string, a name) is part of the definition as it stands: only
// the white space between tokens is folded.
const QUOTED = /'(?:[^']|'')*'|"(?:[^"]|"")*"|`(?:[^`]|``)*`|\[[^\]]*\]/g;
const folded = (text) => text.replace(/\s+/g, " ").replace(/ ?([(),]) ?/g, "$1");
export function definitionOf(sql) {
  const text = String(sql ?? "");
  let out = "";
  let at = 0;
  for (const quoted of text.matchAll(QUOTED)) {
    out += folded(text.slice(at, quoted.index)) + quoted[0];
    at = quoted.index + quoted[0].length;
  }
  return (out + folded(text.slice(at))).trim();
}

// Far past any history, with room below 2^53, where JavaScript's numbers stop being exact.
const LARGEST_ROW_ID = 2 ** 52;

const SCHEMA_OBJECTS = "SELECT type, name, tbl_name AS tbl, sql FROM sqlite_master ORDER BY rowid";

const keyOf = ({ type, name }) => `${type} ${name}`;
const described = ({ type, name, tbl }) => (type === "table" || tbl === name ? `${type} "${name}"` : `${type} "${name}" on ${tbl}`);

// The file's objects against those the migrations make at the file's version,
// each by its whole definition: every column's type, constraints and
// collation, conflict clauses, table options, indexes. A trigger or a view
// would run inside the user's own statements once the file is their
// database, so none is let in either. Answers what is missing and what is
// not ours, named for the user.
function compareSchemas(objects, reference) {
  const expected = new Map(reference.map((o) => [keyOf(o), o]));
  const foreign = [];
  for (const object of objects) {
    const ours = expected.get(keyOf(object));
    expected.delete(keyOf(object));
    const statistics = object.type === "table" && STATISTICS.get(object.name);
    const same = ours
      ? ours.tbl === object.tbl && definitionOf(ours.sql) === definitionOf(object.sql)
      : !!statistics && statistics === object.sql;
    if (!same) foreign.push(object);
  }
  return { missing: [...expected.values()], foreign };
}

// Ordinary tables only: naming a view or a virtual table here would run its code.
const TABLE_COLUMNS =
  "SELECT m.name AS tbl, p.name AS col FROM sqlite_master m JOIN pragma_table_info(m.name) p " +
  "WHERE m.type = 'table' AND m.sql LIKE 'CREATE TABLE %'";

// The indexes behind UNIQUE and PRIMARY KEY constraints have no text of their
// own: their table's definition makes them, and is compared.
const constraintIndex = ({ type, name, sql }) => type === "index" && sql == null && /^sqlite_autoindex_/.test(name);

// The statements that made a database at the file's version: the steps it
// records, in the order the migrations run them.
const stepsApplied = (steps, applied) => steps.filter((s) => applied.has(String(s.version))).map((s) => s.up);

// A schema built once serves every later check of this page load.
const references = new Map();
async function referenceOf(reference, statements) {
  const key = JSON.stringify(statements);
  if (!references.has(key)) references.set(key, await reference(statements));
  return references.get(key);
}

// `query(sql)` runs one statement on the candidate file and answers its rows
// (or throws); `reference(statements)` runs statements on a new, empty
// database of its own and answers that database's sqlite_master rows (type,
// name, tbl, sql). Answers what is wrong with the file, or null when it will do.
//
// Nothing here runs code of the file's schema before its definitions are
// known to be ours: reading the schema runs none, and SQLite's own check,
// which evaluates every CHECK constraint and generated column, comes last.
export async function importProblem(query, { reference, steps = migrations } = {}) {
  if (typeof reference !== "function") throw new TypeError("importProblem needs a reference database to compare with");
  let objects;
  try {
    objects = (await query(SCHEMA_OBJECTS)).filter((o) => !constraintIndex(o));
  } catch (err) {
    return `the file is damaged (${messageOf(err)})`;
  }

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
    // An ordinary table's stored column: reading it runs nothing of the file's.
    // One row more than there are steps already says the file is not ours.
    versions = (await query(`SELECT version FROM schema_migrations LIMIT ${steps.length + 1}`)).map((r) => r.version);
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
  if (applied.size !== versions.length) return "the file is not a Fern Path database (its schema_migrations table repeats versions)";

  for (const [table, { version, columns }] of schema) {
    const have = found.get(table);
    if (!have) {
      // A step not yet applied creates the table at the next start.
      if (applied.has(String(version))) return `the file is not a Fern Path database (the ${table} table is missing)`;
      continue;
    }
    const missing = [...columns].filter(([col, since]) => !have.has(col) && (since === version || applied.has(String(since))));
    if (missing.length) {
      return `the file is not a Fern Path database (the ${table} table lacks ${missing.map(([c]) => c).join(", ")})`;
    }
  }

  // A table that exists is kept as it is by the steps still to run, and an
  // index they find recorded is not made again: the file must hold exactly
  // what the steps it records make, and the steps to come then make the rest.
  let expected;
  try {
    expected = (await referenceOf(reference, stepsApplied(steps, applied))).filter((o) => !constraintIndex(o));
  } catch (err) {
    // Steps that cannot run in this order on an empty database, or no database to run them on.
    return `the file's schema cannot be compared with Fern Path's (${messageOf(err)})`;
  }
  const { missing, foreign } = compareSchemas(objects, expected);
  if (foreign.length) return `the file holds schema objects that Fern Path does not create (${foreign.map(described).join(", ")})`;
  if (missing.length) return `the file is not a Fern Path database (it lacks ${missing.map(described).join(", ")})`;

  let check;
  try {
    check = await query("PRAGMA quick_check");
  } catch (err) {
    return `the file is damaged (${messageOf(err)})`;
  }
  const verdict = check.map((r) => Object.values(r)[0]);
  if (verdict.length !== 1 || verdict[0] !== "ok") return `the file is damaged (${verdict[0] ?? "no answer from its check"})`;

  // Row numbers as the rows and the sequences hold them: past 2^53 a page no
  // longer holds them exactly (an edit could land on another row), and a
  // sequence at SQLite's end fails every insert into its table. The names are
  // our own tables', never the file's.
  const counted = [...schema.keys()].filter((t) => found.has(t)).map((t) => `SELECT '${t}' AS tbl, max(rowid) AS id FROM "${t}"`);
  if (found.has("sqlite_sequence")) counted.push("SELECT name, seq FROM sqlite_sequence");
  let past;
  try {
    past = await query(`SELECT tbl FROM (${counted.join(" UNION ALL ")}) WHERE id > ${LARGEST_ROW_ID} LIMIT 1`);
  } catch (err) {
    return `the file is damaged (${messageOf(err)})`;
  }
  if (past.length) return `the file's row numbers in ${past[0].tbl} run past what Fern Path can count`;
  return null;
}
