// Database files for import tests, made by SQLite itself: this app's database
// at a chosen schema version, and the bad files a user may pick instead.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { migrations } from "../../client/public/js/migrations.js";

// This app's database with the steps up to `upTo` (array position) applied and
// recorded, after `edit(db)` has had its way, in the text `encoding`; its bytes.
export function appFile({ upTo = migrations.length, edit = () => {}, encoding = "UTF-8" } = {}) {
  const db = new Database(":memory:");
  db.pragma(`encoding = '${encoding}'`);
  db.pragma("foreign_keys = OFF");
  for (const m of migrations.slice(0, upTo)) {
    db.exec(m.up);
    db.prepare("INSERT INTO schema_migrations (version) VALUES (?)").run(m.version);
  }
  edit(db);
  const bytes = new Uint8Array(db.serialize());
  db.close();
  return bytes;
}

// The file as it lies beside its "-wal" companion while its database is in use:
// the header's read and write versions say WAL (2), the rest is a sound file.
export function inWalMode(bytes) {
  const copy = bytes.slice();
  copy[18] = copy[19] = 2;
  return copy;
}

// What another program's database leaves beside itself when it ends mid-write:
// a hot rollback journal ("-journal") or a WAL holding commits ("-wal"). SQLite
// plays either into whatever file it then finds under the same name.
export function companionOfAnotherFile(kind) {
  const dir = mkdtempSync(join(tmpdir(), "fern-companion-"));
  const path = join(dir, "other.db");
  const d = new Database(path);
  try {
    d.pragma(kind === "-wal" ? "journal_mode = WAL" : "journal_mode = DELETE");
    d.pragma("synchronous = OFF"); // a journal that says "as long as the file"
    d.pragma("wal_autocheckpoint = 0");
    d.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    const add = d.prepare("INSERT INTO notes (body) VALUES (?)");
    for (let i = 0; i < 200; i++) add.run(`note ${i} `.repeat(20));
    if (kind === "-wal") return new Uint8Array(readFileSync(`${path}-wal`));
    d.exec("BEGIN");
    d.exec("UPDATE notes SET body = 'changed'");
    return new Uint8Array(readFileSync(`${path}-journal`));
  } finally {
    if (d.inTransaction) d.exec("ROLLBACK");
    d.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

const anotherProgramsFile = () => {
  const db = new Database(":memory:");
  db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  db.exec("INSERT INTO notes (body) VALUES ('a note')");
  const bytes = new Uint8Array(db.serialize());
  db.close();
  return bytes;
};

// A row that breaks its table's declared constraint: quick_check answers a row
// naming it instead of "ok", while every statement still reads the file.
const withNullName = () =>
  appFile({
    edit: (db) => {
      db.unsafeMode(true);
      db.pragma("writable_schema = ON");
      const declare = (from, to) => {
        const version = db.pragma("schema_version", { simple: true });
        db.prepare("UPDATE sqlite_master SET sql = replace(sql, ?, ?) WHERE name = 'category_groups'").run(from, to);
        db.pragma(`schema_version = ${version + 1}`);
      };
      declare("name TEXT NOT NULL", "name TEXT");
      db.exec("INSERT INTO category_groups (name) VALUES (NULL), ('Named')");
      declare("name TEXT,", "name TEXT NOT NULL,");
      db.pragma("writable_schema = OFF");
    },
  });

// The user's own next insert empties the table, or changes what it stores.
export const HOSTILE_TRIGGERS = [
  "CREATE TRIGGER keep_one_group AFTER INSERT ON category_groups BEGIN DELETE FROM category_groups WHERE id <> NEW.id; END",
  "CREATE TRIGGER multiply_amounts AFTER INSERT ON transactions BEGIN UPDATE transactions SET amount = amount * 100 WHERE id = NEW.id; END",
];

export const withHostileTriggers = (rows = ["Imported one", "Imported two"]) =>
  appFile({
    edit: (db) => {
      const add = db.prepare("INSERT INTO category_groups (name) VALUES (?)");
      for (const name of rows) add.run(name);
      for (const sql of HOSTILE_TRIGGERS) db.exec(sql);
    },
  });
export const HOSTILE_TRIGGERS_REFUSAL =
  /Cannot import: the file holds schema objects that Fern Path does not create \(trigger "keep_one_group" on category_groups, trigger "multiply_amounts" on transactions\)/;

// One change to a CREATE TABLE text: `from` replaced by `to`.
const swap = (from, to) => (sql) => {
  if (!sql.includes(from)) throw new Error(`no "${from}" in ${sql}`);
  return sql.replace(from, to);
};
const withOption = (option) => (sql) => `${sql} ${option}`;

// This app's database (at the steps up to `upTo`) with tables made again from
// their own definitions as `changes` ([table, ...edits]) have them, indexes and
// rows (`seed`, added before) kept, then `rows` added. Rows go in with CHECK
// constraints off, so a slow one costs nothing here.
function redefined(changes, { upTo, seed = [], rows = [] } = {}) {
  return appFile({
    upTo,
    edit: (db) => {
      for (const sql of seed) db.exec(sql);
      db.pragma("ignore_check_constraints = ON");
      for (const [table, ...edits] of changes) {
        const sqlOf = db.prepare("SELECT sql FROM sqlite_master WHERE tbl_name = ? AND sql IS NOT NULL ORDER BY rowid").pluck();
        const [definition, ...indexes] = sqlOf.all(table);
        db.exec(`CREATE TEMP TABLE kept AS SELECT * FROM ${table}`);
        db.exec(`DROP TABLE ${table}`);
        db.exec(edits.reduce((sql, edit) => edit(sql), definition));
        db.exec(`INSERT INTO ${table} SELECT * FROM kept`);
        db.exec("DROP TABLE kept");
        for (const index of indexes) db.exec(index);
      }
      for (const sql of rows) db.exec(sql);
      db.pragma("ignore_check_constraints = OFF");
    },
  });
}

// A CHECK whose one evaluation runs for about a minute: trim(X, Y) compares
// every character of X with the characters of Y until one matches.
const SLOW = "trim(printf('%.*c', 40000, 'x'), printf('%.*c', 40000, 'y') || 'x')";
export const SLOW_CHECK = `CHECK (${SLOW} = '')`;

// This app's database with one of its indexes made again as `sql` says.
const reindexed = (name, sql) =>
  appFile({
    edit: (db) => {
      db.exec(`DROP INDEX ${name}`);
      db.exec(sql);
    },
  });

const refusedObjects = (...objects) =>
  new RegExp(`Cannot import: the file holds schema objects that Fern Path does not create \\(${objects.join(", ")}\\)\\.$`);

// This app's database after ANALYZE, with one of SQLite's own tables declared
// as `sql` says (the way only a hand-edited file can have it).
const ownTableRedefined = (name, sql) =>
  appFile({
    edit: (db) => {
      db.exec("ANALYZE");
      db.unsafeMode(true);
      db.pragma("writable_schema = ON");
      const version = db.pragma("schema_version", { simple: true });
      db.prepare("UPDATE sqlite_master SET sql = ? WHERE name = ?").run(sql, name);
      db.pragma(`schema_version = ${version + 1}`);
      db.pragma("writable_schema = OFF");
    },
  });

const GROUP_ROW = "INSERT INTO category_groups (name) VALUES ('Imported')";

// Our tables under their own names, each defined so that the file's schema,
// not ours, would decide what the user's statements do: [what, bytes, message].
export function redefinedTables() {
  const groups = 'table "category_groups"';
  const transactions = 'table "transactions"';
  return [
    [
      "UNIQUE ON CONFLICT REPLACE on category_groups.position and transactions.date (later rows replace earlier ones)",
      redefined([
        ["category_groups", swap("position INTEGER NOT NULL DEFAULT 0", "position INTEGER NOT NULL DEFAULT 0 UNIQUE ON CONFLICT REPLACE")],
        ["transactions", swap("date TEXT NOT NULL", "date TEXT NOT NULL UNIQUE ON CONFLICT REPLACE")],
      ], { rows: [GROUP_ROW] }),
      refusedObjects(groups, transactions),
    ],
    ["CHECK (0): every insert fails", redefined([["category_groups", swap("name TEXT NOT NULL", "name TEXT NOT NULL CHECK (0)")]]), refusedObjects(groups)],
    [
      "NOT NULL ON CONFLICT IGNORE with DEFAULT NULL: an insert without the column is dropped silently",
      redefined([["category_groups", swap("position INTEGER NOT NULL DEFAULT 0", "position INTEGER NOT NULL ON CONFLICT IGNORE DEFAULT NULL")]]),
      refusedObjects(groups),
    ],
    [
      "COLLATE NOCASE UNIQUE: a group \"food\" cannot stand beside \"Food\"",
      redefined([["category_groups", swap("name TEXT NOT NULL", "name TEXT NOT NULL COLLATE NOCASE UNIQUE")]]),
      refusedObjects(groups),
    ],
    ["amount TEXT: amounts compare as text", redefined([["transactions", swap("amount REAL NOT NULL", "amount TEXT NOT NULL")]]), refusedObjects(transactions)],
    [
      "WITHOUT ROWID: a new row gets no id",
      redefined([["category_groups", swap("id INTEGER PRIMARY KEY AUTOINCREMENT", "id INTEGER PRIMARY KEY"), withOption("WITHOUT ROWID")]]),
      refusedObjects(groups),
    ],
    ["STRICT: a value of another type is refused", redefined([["transactions", withOption("STRICT")]]), refusedObjects(transactions)],
    [
      "a CHECK that runs for minutes on every new group",
      redefined([["category_groups", swap("name TEXT NOT NULL", `name TEXT NOT NULL ${SLOW_CHECK}`)]], { rows: [GROUP_ROW] }),
      refusedObjects(groups),
    ],
    [
      "a CHECK that runs for minutes on every row of schema_migrations, one version behind",
      redefined([["schema_migrations", swap("version INTEGER PRIMARY KEY", `version INTEGER PRIMARY KEY ${SLOW_CHECK}`)]], {
        upTo: migrations.length - 1,
      }),
      refusedObjects('table "schema_migrations"'),
    ],
    [
      "a generated column that takes minutes to work out for each group added",
      redefined([["category_groups", swap("name TEXT NOT NULL", `name TEXT NOT NULL, shown TEXT GENERATED ALWAYS AS (${SLOW}) STORED`)]]),
      refusedObjects(groups),
    ],
    [
      "a DEFAULT expression of its own: new groups land in a random place",
      redefined([["category_groups", swap("position INTEGER NOT NULL DEFAULT 0", "position INTEGER NOT NULL DEFAULT (abs(random()))")]]),
      refusedObjects(groups),
    ],
    [
      "our unique index on a month's budget made partial: a month can have two budgets",
      reindexed("index_budgets_on_user_id_and_month", "CREATE UNIQUE INDEX index_budgets_on_user_id_and_month ON budgets (user_id, month) WHERE month < '2000'"),
      refusedObjects('index "index_budgets_on_user_id_and_month" on budgets'),
    ],
    [
      "our index on group positions made on an expression that takes minutes for each group added",
      reindexed("index_category_groups_on_position", `CREATE INDEX index_category_groups_on_position ON category_groups (${SLOW})`),
      refusedObjects('index "index_category_groups_on_position" on category_groups'),
    ],
    [
      "SQLite's counter table with a CHECK (0): every new row of a table with AUTOINCREMENT fails",
      ownTableRedefined("sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq CHECK (0))"),
      refusedObjects('table "sqlite_sequence"'),
    ],
    [
      "SQLite's statistics table with a CHECK (0)",
      ownTableRedefined("sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat CHECK (0))"),
      refusedObjects('table "sqlite_stat1"'),
    ],
    [
      "a table that a step still to run makes, already there under a definition of its own",
      redefined([["sinking_funds", swap("name TEXT NOT NULL", "name TEXT NOT NULL CHECK (0)")]], {
        upTo: migrations.findIndex((m) => m.version === 18) + 1,
        rows: ["DELETE FROM schema_migrations WHERE version IN (17, 18)", "DROP TABLE merchant_rules"],
      }),
      refusedObjects('table "sinking_funds"'),
    ],
  ];
}

// Characters that JavaScript's \s takes for white space and SQLite for letters
// of a word: glued by one of them, the words of a constraint read as one type name.
export const GLUES = [["U+00A0", "\u00A0"], ["U+2003", "\u2003"], ["U+3000", "\u3000"], ["U+202F", "\u202F"]];

// One row in each table that the glued files change, with ids as the app gave them.
const SEED = [
  "INSERT INTO category_groups (name) VALUES ('Imported group')",
  "INSERT INTO budgets (user_id, month) VALUES (1, '2024-01-01')",
  "INSERT INTO budget_categories (budget_id, category_group_id, name) VALUES (1, 1, 'Imported category')",
  "INSERT INTO transactions (account_id, amount, date, name) VALUES (1, 5, '2024-01-02', 'Imported transaction')",
  "INSERT INTO transaction_splits (transaction_id, budget_category_id, amount) VALUES (1, 1, 5)",
];

// [what, bytes]: this version's file, its rows as the app wrote them, with the
// words of one constraint glued. Each text folds to ours in a check of the
// text, yet SQLite reads the id as no longer the row id, a NOT NULL or a
// DEFAULT as gone. An import must refuse such a file or leave its structure behind.
const glue = (words, g) => words.split(" ").join(g);

function gluedFiles() {
  const cases = [];
  for (const [name, g] of GLUES) {
    const id = (table) => [table, swap("id INTEGER PRIMARY KEY AUTOINCREMENT", `id ${glue("INTEGER PRIMARY KEY AUTOINCREMENT", g)}`)];
    cases.push(
      [`${name} in the id's constraint of three tables`, redefined(["category_groups", "transactions", "budget_categories"].map(id), { seed: SEED })],
      [`${name} all through the id's definition`, redefined([["category_groups", swap("id INTEGER PRIMARY KEY AUTOINCREMENT", glue("id INTEGER PRIMARY KEY AUTOINCREMENT", g))]], { seed: SEED })],
      [`${name} in a NOT NULL`, redefined([["transactions", swap("amount REAL NOT NULL", `amount ${glue("REAL NOT NULL", g)}`)]], { seed: SEED })],
      [`${name} in a DEFAULT`, redefined([["category_groups", swap("position INTEGER NOT NULL DEFAULT 0", `position ${glue("INTEGER NOT NULL DEFAULT 0", g)}`)]], { seed: SEED })],
    );
  }
  return cases;
}

// Two groups whose ids JavaScript reads as one number.
const farNegativeIds = () =>
  appFile({ edit: (db) => db.exec("INSERT INTO category_groups (id, name) VALUES (-4611686018427387904, 'First'), (-4611686018427387903, 'Second')") });

// Transactions in several months, with the root pages of two of their indexes
// swapped: SQLite's quick check finds each index sound, yet a lookup through
// one reads the other's entries.
const TRANSACTION_NAMES = ["January", "February", "March", "April", "May", "June"];
const swappedIndexRoots = () =>
  appFile({
    edit: (db) => {
      const add = db.prepare("INSERT INTO transactions (account_id, amount, date, name, plaid_transaction_id) VALUES (1, ?, ?, ?, ?)");
      TRANSACTION_NAMES.forEach((name, i) => add.run(i + 1, `2024-0${i + 1}-15`, name, `bank-${i}`));
      db.unsafeMode(true);
      db.pragma("writable_schema = ON");
      const root = db.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?").pluck();
      const [a, b] = ["index_transactions_on_date", "index_transactions_on_plaid_transaction_id"];
      const [ra, rb] = [root.get(a), root.get(b)];
      const version = db.pragma("schema_version", { simple: true });
      db.prepare("UPDATE sqlite_master SET rootpage = ? WHERE name = ?").run(rb, a);
      db.prepare("UPDATE sqlite_master SET rootpage = ? WHERE name = ?").run(ra, b);
      db.pragma(`schema_version = ${version + 1}`);
      db.pragma("writable_schema = OFF");
    },
  });

// [what, bytes, the refusal, or null when it must come in]: files whose own
// structure would rule the user's rows. One that comes in brings its rows
// (`transactions` names them) and leaves its structure behind.
export function structureImports() {
  const seeded = ["Imported transaction"];
  return [
    ...gluedFiles().map(([what, bytes]) => [what, bytes, /all through/.test(what) ? /the category_groups table lacks id\)\.$/ : null, seeded]),
    [
      "a glued id, and a group the app added to that file afterwards (its id NULL)",
      redefined([["category_groups", swap("id INTEGER PRIMARY KEY AUTOINCREMENT", `id ${glue("INTEGER PRIMARY KEY AUTOINCREMENT", "\u00A0")}`)]], {
        seed: SEED,
        rows: ["INSERT INTO category_groups (name) VALUES ('Added later')"],
      }),
      /the file's category_groups table holds a row without a proper id\.$/,
    ],
    ["two group ids near -2^62", farNegativeIds(), /the file's row numbers in category_groups run past what Fern Path can count\.$/],
    ["two index roots swapped", swappedIndexRoots(), null, TRANSACTION_NAMES],
  ];
}

// [what, bytes, the refusal's message]: each passes the header check and is refused as a whole.
export function badImports() {
  const withRows = appFile({
    edit: (db) => {
      db.exec("INSERT INTO category_groups (name) VALUES ('Imported')");
      db.exec("INSERT INTO transactions (account_id, amount, date, name) VALUES (1, 5, '2024-01-02', 'x')");
    },
  });
  const zeroed = withRows.slice();
  zeroed.fill(0, 100);
  return [
    ["zeroed body with the header kept", zeroed, /Cannot import: the file (is damaged|cannot be opened) \(.*malformed/],
    ["another program's SQLite file", anotherProgramsFile(), /Cannot import: the file is not a Fern Path database \(it has no schema_migrations table\)/],
    [
      "a transactions table missing columns",
      appFile({
        edit: (db) => {
          db.exec("DROP TABLE transactions");
          db.exec("CREATE TABLE transactions (id INTEGER PRIMARY KEY, account_id INTEGER, amount REAL, date TEXT)");
        },
      }),
      /Cannot import: the file is not a Fern Path database \(the transactions table lacks budget_category_id, plaid_transaction_id, name, merchant_name, pending, is_income, untracked, notes, plaid_category, deleted_at, created_at, updated_at, original_date\)/,
    ],
    ["a NOT NULL column holding NULL", withNullName(), /Cannot import: the file is damaged \(NULL value in category_groups\.name\)/],
    ["triggers that rewrite the user's own inserts", withHostileTriggers(), HOSTILE_TRIGGERS_REFUSAL],
    [
      "a view, a table and indexes that the migrations do not make",
      appFile({
        edit: (db) => {
          db.exec("CREATE VIEW every_group AS SELECT * FROM category_groups");
          db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT UNIQUE)");
          db.exec("CREATE INDEX index_groups_on_name ON category_groups (name)");
          // One of our names, made unique on another column: inserts would start failing.
          db.exec("DROP INDEX index_transactions_on_date");
          db.exec("CREATE UNIQUE INDEX index_transactions_on_date ON transactions (account_id)");
        },
      }),
      /Cannot import: the file holds schema objects that Fern Path does not create \(view "every_group", table "notes", index "index_groups_on_name" on category_groups, index "index_transactions_on_date" on transactions\)/,
    ],
    [
      "a unique index that the file records as made, dropped",
      appFile({ edit: (db) => db.exec("DROP INDEX index_transactions_on_plaid_transaction_id") }),
      /Cannot import: the file is not a Fern Path database \(it lacks index "index_transactions_on_plaid_transaction_id" on transactions\)/,
    ],
    [
      "a recorded step that cannot run on what the file's other steps make",
      appFile({
        upTo: migrations.findIndex((m) => m.version === 12),
        edit: (db) => db.exec("INSERT INTO schema_migrations (version) VALUES (20)"),
      }),
      /Cannot import: the file's schema cannot be compared with Fern Path's \(.*no such table: transactions\)/,
    ],
    [
      "a newer schema version",
      appFile({ edit: (db) => db.exec("INSERT INTO schema_migrations (version) VALUES (999)") }),
      /Cannot import: the file comes from a newer version of Fern Path \(schema version 999; this one knows up to \d+\)/,
    ],
    [
      "a group id past what a page can count exactly (an edit could land on another row)",
      appFile({ edit: (db) => db.exec("INSERT INTO category_groups (id, name) VALUES (9007199254740993, 'Far')") }),
      /Cannot import: the file's row numbers in category_groups run past what Fern Path can count/,
    ],
    [
      "a sequence at its end: every new transaction would fail",
      appFile({
        edit: (db) => {
          db.exec("INSERT INTO transactions (account_id, amount, date, name) VALUES (1, 5, '2024-01-02', 'x')");
          db.exec("UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'transactions'");
        },
      }),
      /Cannot import: the file's row numbers in transactions run past what Fern Path can count/,
    ],
    ...redefinedTables(),
  ];
}

// Passes every check, but its migrations fail: an old file (before the unique
// index on bank ids) holding one bank id twice.
export function failsToMigrate() {
  const upTo = migrations.findIndex((m) => m.version === 13);
  return appFile({
    upTo,
    edit: (db) => {
      db.exec("INSERT INTO category_groups (name) VALUES ('From the bad file')");
      const add = db.prepare("INSERT INTO transactions (account_id, plaid_transaction_id, amount, date) VALUES (1, 'tx-1', ?, '2024-01-01')");
      add.run(1);
      add.run(2);
    },
  });
}
export const MIGRATION_FAILURE = /UNIQUE constraint failed: transactions\.plaid_transaction_id/;

// [what, bytes]: files this app made, at this schema version or an older one,
// that every target must take.
export function goodImports() {
  const withRows = (db) => {
    db.exec("INSERT INTO category_groups (name, position) VALUES ('Good', 1)");
    db.exec("INSERT INTO transactions (account_id, amount, date, name) VALUES (1, 5, '2024-01-02', 'x')");
  };
  const before = (version) => migrations.findIndex((m) => m.version === version);
  return [
    ["this version's file with rows, after ANALYZE", appFile({ edit: (db) => (withRows(db), db.exec("ANALYZE")) })],
    ["a file from before original_date was added", appFile({ upTo: before(20), edit: withRows })],
    ["a file from before the transactions table", appFile({ upTo: before(12) })],
    ["a file with the first step alone", appFile({ upTo: 1 })],
  ];
}

// Runs where the store runs (in Node, or handed whole to a page): after an
// import, every stored group and transaction answers to its own id (renamed
// one by one, each keeps its own name; found by its date through the date
// index), and a new group and a new transaction each get an id and can be
// renamed and deleted. Answers what it saw, as plain data.
export async function editsAfterImport() {
  const { CategoryGroup } = await import("/js/mvc/models/category_group.js");
  const { Transaction } = await import("/js/mvc/models/transaction.js");
  const { dbExec } = await import("/js/db.js");
  const own = (rows) => rows.map((r) => [typeof r.id, r.name.endsWith(` #${r.id}`)]);
  const seen = {};

  for (const g of await dbExec("SELECT id, name FROM category_groups")) await CategoryGroup.update(g.id, { name: `${g.name} #${g.id}` });
  seen.groups = own(await dbExec("SELECT id, name FROM category_groups"));
  for (const t of await dbExec("SELECT id, name FROM transactions")) await Transaction.update(t.id, { name: `${t.name} #${t.id}` });
  const transactions = await dbExec("SELECT id, name, date FROM transactions");
  seen.transactions = own(transactions);
  seen.foundByDate = [];
  for (const t of transactions) {
    const found = await dbExec("SELECT id FROM transactions WHERE date = ? AND deleted_at IS NULL", [t.date]);
    seen.foundByDate.push(found.some((f) => f.id === t.id));
  }

  const group = await CategoryGroup.create({ name: "New group" });
  const renamedGroup = group && (await CategoryGroup.update(group.id, { name: "Renamed group" }));
  if (group) await CategoryGroup.destroy(group.id);
  const transaction = await Transaction.create({ account_id: 1, amount: 3, date: "2024-02-03", name: "New transaction" });
  const renamedTransaction = transaction && (await Transaction.update(transaction.id, { name: "Renamed transaction" }));
  if (transaction) await Transaction.destroy(transaction.id);
  seen.created = {
    group: [typeof group?.id, renamedGroup?.name ?? null, group ? await CategoryGroup.find(group.id) : "none"],
    transaction: [typeof transaction?.id, renamedTransaction?.name ?? null, transaction ? await Transaction.find(transaction.id) : "none"],
  };
  return seen;
}

// What `editsAfterImport` must see once an import has come in.
export function assertEditsWork(assert, seen, what) {
  const each = (pairs) => pairs.every(([type, own]) => type === "number" && own);
  assert.ok(each(seen.groups), `${what}: every group keeps its own id and name (${JSON.stringify(seen.groups)})`);
  assert.ok(each(seen.transactions), `${what}: every transaction keeps its own id and name (${JSON.stringify(seen.transactions)})`);
  assert.ok(seen.foundByDate.every(Boolean), `${what}: every transaction is found by its date`);
  assert.deepEqual(seen.created, { group: ["number", "Renamed group", null], transaction: ["number", "Renamed transaction", null] }, what);
}
