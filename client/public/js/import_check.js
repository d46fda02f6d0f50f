// What an imported file brings in: its rows, never its structure. The file
// that becomes the database is built here from the migrations, at the version
// the file records (older is fine: the migrations bring it up at the next
// start), and takes the file's rows column by column. The file's own schema
// text is compared first, as a quick refusal with a clear reason, but SQLite
// reads more spellings than any text check knows; what decides is that the
// user's statements only ever meet the schema the app made itself.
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

// Far past any history, with room below 2^53, where JavaScript's numbers stop
// being exact: an id past it could stand for two rows, and an edit land on the other.
const LARGEST_EXACT = 2 ** 52;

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

// `query(sql, bind)` runs one statement on the candidate file and answers its
// rows (or throws). `target` ({ exec, run }, each with SQL and a bind list)
// is a new, empty database: the one that is staged once this answers null.
// Answers what is wrong with the file, or null when `target` holds its rows.
//
// Nothing here runs code of the file's schema before its definitions are
// known to be ours: reading the schema runs none, and SQLite's own check,
// which evaluates every CHECK constraint and generated column, comes after.
export async function importProblem(query, { target, steps = migrations } = {}) {
  if (typeof target?.exec !== "function" || typeof target?.run !== "function") {
    throw new TypeError("importProblem needs a new database to build the import in");
  }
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

  // The new file, at the file's version: what its recorded steps make, in the
  // order the migrations run them. A table that exists is kept as it is by the
  // steps still to run, so the file must hold exactly this much, and the steps
  // to come then make the rest.
  // Tables already there would keep their own definitions and rows.
  try {
    const [{ n }] = await target.exec("SELECT count(*) AS n FROM sqlite_master");
    if (n !== 0) return "the import cannot be built (the database to build it in is not empty)";
  } catch (err) {
    return `the import cannot be built (${messageOf(err)})`;
  }
  let expected;
  try {
    for (const sql of stepsApplied(steps, applied)) await target.run(sql);
    expected = (await target.exec(SCHEMA_OBJECTS)).filter((o) => !constraintIndex(o));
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

  const tables = [...schema].filter(([, { version }]) => applied.has(String(version)));
  for (const [table, { version, columns }] of tables) {
    const kept = [...columns].filter(([, since]) => since === version || applied.has(String(since))).map(([c]) => c);
    const problem = await copyRows(query, target, table, kept);
    if (problem) return problem;
  }
  return copySequences(query, target, tables.map(([t]) => t), found.has("sqlite_sequence"));
}

const pastCounting = (table) => `the file's row numbers in ${table} run past what Fern Path can count`;

// Why `value` of `column` cannot travel into the new file as it is, or null.
// Numbers past 2^52 (and the integers a back end hands over as BigInt) no longer
// say exactly which value they were; a blob is nothing the app ever writes.
function valueProblem(table, column, value) {
  if (value === null || typeof value === "string") return null;
  if (typeof value === "number" && Number.isFinite(value) && Math.abs(value) <= LARGEST_EXACT) return null;
  if (column === "id" && (typeof value === "number" || typeof value === "bigint")) return pastCounting(table);
  if (typeof value === "number" || typeof value === "bigint") {
    return `the file's ${table} table holds a number Fern Path cannot keep exactly (in ${column})`;
  }
  return `the file's ${table} table holds data of a kind Fern Path does not keep (in ${column})`;
}

// Rows read per query, and values bound per insert: within the 32,766
// placeholders that SQLite allows in both builds.
const ROWS_PER_READ = 1000;
const VALUES_PER_INSERT = 30000;

// The file's rows of `table`, by the table's own rows in rowid order, never
// through one of its indexes (a damaged index could hide rows or hand out
// another row's), into the new file's table of that name, where its
// constraints and indexes judge them. Names are our own, never the file's.
async function copyRows(query, target, table, columns) {
  let lo;
  let hi;
  try {
    [{ lo, hi }] = await query(`SELECT min(rowid) AS lo, max(rowid) AS hi FROM "${table}" NOT INDEXED`);
  } catch (err) {
    return `the file's ${table} table cannot be read (${messageOf(err)})`;
  }
  if (lo == null) return null;
  if (lo < -LARGEST_EXACT || hi > LARGEST_EXACT) return pastCounting(table);

  const list = columns.map((c) => `"${c}"`).join(", ");
  const read = `SELECT rowid AS "rowid", ${list} FROM "${table}" NOT INDEXED WHERE rowid > ? ORDER BY rowid LIMIT ${ROWS_PER_READ}`;
  const perInsert = Math.max(1, Math.floor(VALUES_PER_INSERT / columns.length));
  const row = `(${columns.map(() => "?").join(", ")})`;
  const hasId = columns.includes("id");
  for (let after = lo - 1; ; ) {
    let rows;
    try {
      rows = await query(read, [after]);
    } catch (err) {
      return `the file's ${table} table cannot be read (${messageOf(err)})`;
    }
    if (rows.length === 0) return null;
    after = rows.at(-1).rowid;
    const values = [];
    for (const r of rows) {
      // The id is the row's identity in every statement of the app: a whole number, always.
      if (hasId && !(typeof r.id === "number" && Number.isInteger(r.id)) && typeof r.id !== "bigint") {
        return `the file's ${table} table holds a row without a proper id`;
      }
      for (const c of columns) {
        const problem = valueProblem(table, c, r[c]);
        if (problem) return problem;
        values.push(r[c]);
      }
    }
    for (let at = 0; at < rows.length; at += perInsert) {
      const count = Math.min(perInsert, rows.length - at);
      try {
        await target.run(
          `INSERT INTO "${table}" (${list}) VALUES ${Array(count).fill(row).join(", ")}`,
          values.slice(at * columns.length, (at + count) * columns.length),
        );
      } catch (err) {
        return `the file's ${table} table holds rows that Fern Path's schema does not allow (${messageOf(err)})`;
      }
    }
    if (rows.length < ROWS_PER_READ) return null;
  }
}

// The AUTOINCREMENT counters: ids that the file's rows once had are never
// handed out again. A counter at SQLite's end would fail every insert into its table.
async function copySequences(query, target, tables, fileHasSequences) {
  if (!fileHasSequences) return null;
  let rows;
  try {
    rows = await query("SELECT name, seq FROM sqlite_sequence");
  } catch (err) {
    return `the file is damaged (${messageOf(err)})`;
  }
  const ours = new Set(tables.filter((t) => t !== "schema_migrations"));
  for (const { name, seq } of rows) {
    if (!ours.has(name) || seq == null) continue;
    if (!(typeof seq === "number" && Number.isInteger(seq) && Math.abs(seq) <= LARGEST_EXACT)) return pastCounting(name);
    await target.run("UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?", [seq, name, seq]);
    await target.run(
      "INSERT INTO sqlite_sequence (name, seq) SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?)",
      [name, seq, name],
    );
  }
  return null;
}
