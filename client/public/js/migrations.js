// The schema, as an ordered list of steps. A step, once recorded in
// schema_migrations, never runs again on that database, and its text stays as
// it was recorded: a new rule is a new step.
import { dbExec, dbRun } from "/js/db.js";
import { report } from "/js/report.js";

const TIMESTAMPS = "created_at TEXT,\n  updated_at TEXT";

export const migrations = [
  {
    version: 1,
    up: `CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY
)`,
  },
  {
    version: 2,
    up: `CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL DEFAULT '',
  ${TIMESTAMPS}
)`,
  },
  {
    version: 3,
    up: "CREATE UNIQUE INDEX IF NOT EXISTS index_users_on_email ON users (email)",
  },
  {
    version: 4,
    up: `CREATE TABLE IF NOT EXISTS category_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  ${TIMESTAMPS}
)`,
  },
  {
    version: 5,
    up: "CREATE INDEX IF NOT EXISTS index_category_groups_on_position ON category_groups (position)",
  },
  {
    version: 6,
    up: `CREATE TABLE IF NOT EXISTS budgets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  month TEXT NOT NULL,
  total_income REAL NOT NULL DEFAULT 0.0,
  ${TIMESTAMPS},
  FOREIGN KEY (user_id) REFERENCES users (id)
)`,
  },
  {
    version: 7,
    up: "CREATE UNIQUE INDEX IF NOT EXISTS index_budgets_on_user_id_and_month ON budgets (user_id, month)",
  },
  {
    version: 8,
    up: `CREATE TABLE IF NOT EXISTS budget_categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  budget_id INTEGER NOT NULL,
  category_group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  emoji TEXT,
  planned_amount REAL NOT NULL DEFAULT 0.0,
  ${TIMESTAMPS},
  FOREIGN KEY (budget_id) REFERENCES budgets (id),
  FOREIGN KEY (category_group_id) REFERENCES category_groups (id)
)`,
  },
  {
    version: 9,
    up: `CREATE TABLE IF NOT EXISTS plaid_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  access_token TEXT,
  item_id TEXT,
  institution_id TEXT,
  institution_name TEXT,
  cursor TEXT,
  proxy_external_id TEXT,
  ${TIMESTAMPS},
  FOREIGN KEY (user_id) REFERENCES users (id)
)`,
  },
  {
    version: 10,
    up: `CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plaid_item_id INTEGER NOT NULL,
  plaid_account_id TEXT NOT NULL,
  name TEXT,
  official_name TEXT,
  mask TEXT,
  account_type TEXT,
  subtype TEXT,
  available_balance REAL,
  current_balance REAL,
  ${TIMESTAMPS},
  FOREIGN KEY (plaid_item_id) REFERENCES plaid_items (id)
)`,
  },
  {
    version: 11,
    up: "CREATE UNIQUE INDEX IF NOT EXISTS index_accounts_on_plaid_account_id ON accounts (plaid_account_id)",
  },
  {
    version: 12,
    up: `CREATE TABLE IF NOT EXISTS transactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  budget_category_id INTEGER,
  plaid_transaction_id TEXT,
  name TEXT,
  merchant_name TEXT,
  amount REAL NOT NULL,
  date TEXT NOT NULL,
  pending INTEGER NOT NULL DEFAULT 0,
  is_income INTEGER NOT NULL DEFAULT 0,
  untracked INTEGER NOT NULL DEFAULT 0,
  notes TEXT,
  plaid_category TEXT,
  deleted_at TEXT,
  ${TIMESTAMPS},
  FOREIGN KEY (account_id) REFERENCES accounts (id),
  FOREIGN KEY (budget_category_id) REFERENCES budget_categories (id)
)`,
  },
  {
    version: 13,
    up: `CREATE UNIQUE INDEX IF NOT EXISTS index_transactions_on_plaid_transaction_id
  ON transactions (plaid_transaction_id) WHERE plaid_transaction_id IS NOT NULL`,
  },
  {
    version: 14,
    up: "CREATE INDEX IF NOT EXISTS index_transactions_on_date ON transactions (date)",
  },
  {
    version: 15,
    up: "CREATE INDEX IF NOT EXISTS index_transactions_on_deleted_at ON transactions (deleted_at)",
  },
  {
    version: 16,
    up: `CREATE TABLE IF NOT EXISTS transaction_splits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transaction_id INTEGER NOT NULL,
  budget_category_id INTEGER NOT NULL,
  amount REAL NOT NULL,
  ${TIMESTAMPS},
  FOREIGN KEY (transaction_id) REFERENCES transactions (id),
  FOREIGN KEY (budget_category_id) REFERENCES budget_categories (id)
)`,
  },
  {
    version: 17,
    up: `CREATE TABLE IF NOT EXISTS sinking_funds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  emoji TEXT,
  goal_amount REAL NOT NULL DEFAULT 0.0,
  current_amount REAL NOT NULL DEFAULT 0.0,
  target_date TEXT,
  notes TEXT,
  ${TIMESTAMPS},
  FOREIGN KEY (user_id) REFERENCES users (id)
)`,
  },
  {
    version: 18,
    up: `CREATE TABLE IF NOT EXISTS merchant_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  budget_category_id INTEGER NOT NULL,
  pattern TEXT,
  ${TIMESTAMPS},
  FOREIGN KEY (user_id) REFERENCES users (id),
  FOREIGN KEY (budget_category_id) REFERENCES budget_categories (id)
)`,
  },
  {
    version: 20,
    up: "ALTER TABLE transactions ADD COLUMN original_date TEXT",
    // A column addition cannot say IF NOT EXISTS. When the column is already
    // there (applied, but its record lost) the step only gets recorded.
    present: "SELECT 1 AS present FROM pragma_table_info('transactions') WHERE name = 'original_date'",
  },
  // Recorded history: the text as files have run it, not the live rule (the
  // transaction model keeps that), so a change to the rule cannot rewrite it.
  {
    version: 19,
    up: `DELETE FROM transactions
WHERE deleted_at IS NULL
  AND plaid_transaction_id IS NOT NULL
  AND id NOT IN (
    SELECT MIN(id) FROM transactions
    WHERE deleted_at IS NULL AND plaid_transaction_id IS NOT NULL
    GROUP BY account_id, date, amount, name
  )`,
  },
  // Without statistics the planner takes any equality on an indexed column for a
  // handful of rows, so "deleted_at IS NULL" alone (nearly every row) won over
  // every other index. Each index below starts with, or adds, that same column,
  // so the live filter goes with the date, category or split it narrows.
  {
    version: 21,
    // A month's rows, and the newest rows in list order without a sort.
    up: "CREATE INDEX IF NOT EXISTS index_transactions_on_deleted_at_and_date ON transactions (deleted_at, date)",
  },
  {
    version: 22,
    // A category's spending; the unassigned count reads this index alone.
    up: `CREATE INDEX IF NOT EXISTS index_transactions_on_budget_category_id_and_flags
  ON transactions (budget_category_id, deleted_at, is_income, untracked)`,
  },
  {
    version: 23,
    up: "CREATE INDEX IF NOT EXISTS index_transaction_splits_on_budget_category_id ON transaction_splits (budget_category_id)",
  },
  {
    version: 24,
    up: "CREATE INDEX IF NOT EXISTS index_transaction_splits_on_transaction_id ON transaction_splits (transaction_id)",
  },
  {
    version: 25,
    // Budgets are found by month alone; the unique index leads with the user.
    up: "CREATE INDEX IF NOT EXISTS index_budgets_on_month ON budgets (month)",
  },
  {
    version: 26,
    // A month's categories; every month adds forty.
    up: "CREATE INDEX IF NOT EXISTS index_budget_categories_on_budget_id ON budget_categories (budget_id)",
  },
  {
    version: 27,
    // Deleting a category now clears it on its transactions; files from before
    // may still point at categories that are gone, which hid that money from
    // the unassigned ones.
    up: `UPDATE transactions SET budget_category_id = NULL
  WHERE budget_category_id IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM budget_categories c WHERE c.id = transactions.budget_category_id)`,
  },
  // Moving a date into another month now takes the category along; files from
  // before may hold transactions and parts still under the old month's one,
  // which that month's budget counted and the new month's did not.
  {
    version: 28,
    up: `UPDATE transactions
  SET budget_category_id = (SELECT n.id FROM budget_categories o, budget_categories n
      WHERE o.id = transactions.budget_category_id
        AND n.budget_id IN (SELECT b.id FROM budgets b WHERE SUBSTR(b.month, 1, 7) = SUBSTR(transactions.date, 1, 7))
        AND n.name = o.name AND n.category_group_id = o.category_group_id
      ORDER BY n.id LIMIT 1),
      updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  WHERE 1 AND budget_category_id IS NOT NULL
    AND EXISTS (SELECT 1 FROM budget_categories WHERE id = transactions.budget_category_id) AND NOT EXISTS (SELECT 1 FROM budget_categories c INNER JOIN budgets b ON b.id = c.budget_id
      WHERE c.id = transactions.budget_category_id AND SUBSTR(b.month, 1, 7) = SUBSTR(transactions.date, 1, 7))`,
  },
  {
    version: 29,
    up: `UPDATE transaction_splits
  SET budget_category_id = COALESCE((SELECT n.id FROM budget_categories o, budget_categories n
      WHERE o.id = transaction_splits.budget_category_id
        AND n.budget_id IN (SELECT b.id FROM budgets b WHERE SUBSTR(b.month, 1, 7) = SUBSTR((SELECT t.date FROM transactions t WHERE t.id = transaction_splits.transaction_id), 1, 7))
        AND n.name = o.name AND n.category_group_id = o.category_group_id
      ORDER BY n.id LIMIT 1), 0),
      updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
  WHERE 1 AND (SELECT t.date FROM transactions t WHERE t.id = transaction_splits.transaction_id) IS NOT NULL
    AND EXISTS (SELECT 1 FROM budget_categories WHERE id = transaction_splits.budget_category_id) AND NOT EXISTS (SELECT 1 FROM budget_categories c INNER JOIN budgets b ON b.id = c.budget_id
      WHERE c.id = transaction_splits.budget_category_id AND SUBSTR(b.month, 1, 7) = SUBSTR((SELECT t.date FROM transactions t WHERE t.id = transaction_splits.transaction_id), 1, 7))`,
  },
];

async function countTransactions() {
  const rows = await dbExec("SELECT COUNT(*) AS n FROM transactions");
  return rows[0]?.n ?? 0;
}

const isPresent = async (step) => (await dbExec(step.present)).length > 0;

async function applyStep(step) {
  if (step.present && (await isPresent(step))) return;
  try {
    await dbRun(step.up);
  } catch (err) {
    // Lost a race with another process that made the same change meanwhile.
    if (step.present && (await isPresent(step))) return;
    throw err;
  }
}

export async function runMigrations() {
  try {
    console.log("[migrations] transactions before migrations:", await countTransactions());
  } catch {
    // A new database has no transactions table yet.
  }

  await dbRun(migrations[0].up);
  const applied = new Set((await dbExec("SELECT version FROM schema_migrations")).map((r) => String(r.version)));

  for (const step of migrations) {
    if (applied.has(String(step.version))) continue;
    await applyStep(step);
    // Another process starting on the same file may have recorded it first.
    await dbRun("INSERT OR IGNORE INTO schema_migrations (version) VALUES (?)", [step.version]);
  }

  try {
    console.log("[migrations] transactions after migrations:", await countTransactions());
  } catch (err) {
    report("migrations", "could not count transactions", err);
  }
}
