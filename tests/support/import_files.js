// Database files for import tests, made by SQLite itself: this app's database
// at a chosen schema version, and the bad files a user may pick instead.
import Database from "better-sqlite3";
import { migrations } from "../../client/public/js/migrations.js";

// This app's database with the steps up to `upTo` (array position) applied and
// recorded, after `edit(db)` has had its way; its bytes.
export function appFile({ upTo = migrations.length, edit = () => {} } = {}) {
  const db = new Database(":memory:");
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

const anotherProgramsFile = () => {
  const db = new Database(":memory:");
  db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  db.exec("INSERT INTO notes (body) VALUES ('a note')");
  const bytes = new Uint8Array(db.serialize());
  db.close();
  return bytes;
};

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
    [
      "a newer schema version",
      appFile({ edit: (db) => db.exec("INSERT INTO schema_migrations (version) VALUES (999)") }),
      /Cannot import: the file comes from a newer version of Fern Path \(schema version 999; this one knows up to \d+\)/,
    ],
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
