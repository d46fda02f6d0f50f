// A realistic history written straight into a SQLite file at the current schema:
// one budget a month with 40 categories in 8 groups, seven accounts over three
// banks and the cash item, income, refunds, transfers, splits, soft-deleted rows,
// moved dates, pending rows at the end and hand-entered cash rows.
//
//   import { buildHistory } from "./seed.mjs";
//   buildHistory(path, { months: 120, perMonth: 834, lastMonth: "2026-12" });
//   buildHistory(path, { ..., order: "random" });   // the same rows, written in random date order
//   seedHistory(connection, { months: 3, perMonth: 50, lastMonth });   // into an open, migrated database
import Database from "better-sqlite3";
import { rmSync } from "node:fs";
import { migrations } from "../../client/public/js/migrations.js";

export const CATEGORIES = 40;
export const GROUPS = 8;
const MERCHANTS = 300;
const pad = (n) => String(n).padStart(2, "0");

// Oldest first, ending with `lastMonth`.
export function monthKeys(months, lastMonth) {
  const [y, m] = lastMonth.split("-").map(Number);
  const end = y * 12 + (m - 1);
  const keys = [];
  for (let i = end - months + 1; i <= end; i++) keys.push(`${Math.floor(i / 12)}-${pad((i % 12) + 1)}`);
  return keys;
}

/** Every migration step, recorded, on a new file; answers the open connection. */
export function migratedFile(path) {
  for (const suffix of ["", "-wal", "-shm"]) rmSync(path + suffix, { force: true });
  const db = new Database(path);
  db.pragma("foreign_keys = OFF"); // as the store's connections run
  db.exec(migrations[0].up);
  const record = db.prepare("INSERT INTO schema_migrations (version) VALUES (?)");
  for (const step of migrations) {
    db.exec(step.up);
    record.run(step.version);
  }
  return db;
}

/**
 * Seeds `path` (replaced) in one SQLite transaction. The seed is fixed, so the
 * same options give the same file. Answers what the screens need to find.
 */
export function buildHistory(path, options) {
  const db = migratedFile(path);
  try {
    return seedHistory(db, options);
  } finally {
    db.close();
  }
}

/** The same history written through an open connection of a migrated, empty database. */
export function seedHistory(db, { months, perMonth, lastMonth, seed = 42, order = "date" }) {
  let state = seed;
  const random = () => ((state = (state * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const stamp = "2026-01-01T00:00:00.000Z";
  const keys = monthKeys(months, lastMonth);

  const insertGroup = db.prepare("INSERT INTO category_groups (name, position, created_at, updated_at) VALUES (?, ?, ?, ?)");
  const insertBudget = db.prepare("INSERT INTO budgets (user_id, month, total_income, created_at, updated_at) VALUES (1, ?, 0, ?, ?)");
  const insertCategory = db.prepare(
    "INSERT INTO budget_categories (budget_id, category_group_id, name, emoji, planned_amount, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
  );
  const insertItem = db.prepare(
    "INSERT INTO plaid_items (user_id, access_token, item_id, institution_id, institution_name, cursor, proxy_external_id, created_at, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?)",
  );
  const insertAccount = db.prepare(
    `INSERT INTO accounts (plaid_item_id, plaid_account_id, name, mask, account_type, subtype, current_balance, available_balance, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const insertTx = db.prepare(
    `INSERT INTO transactions (account_id, budget_category_id, plaid_transaction_id, name, merchant_name, amount, date,
       pending, is_income, untracked, notes, plaid_category, deleted_at, created_at, updated_at, original_date)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const insertSplit = db.prepare(
    "INSERT INTO transaction_splits (transaction_id, budget_category_id, amount, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
  );
  const insertFund = db.prepare(
    "INSERT INTO sinking_funds (user_id, name, emoji, goal_amount, current_amount, target_date, created_at, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?)",
  );

  const found = {};
  db.transaction(() => {
    const groups = [];
    for (let g = 0; g < GROUPS; g++) groups.push(Number(insertGroup.run(`Group ${g}`, 0, stamp, stamp).lastInsertRowid));

    const bank = [];
    for (let i = 0; i < 3; i++) {
      const item = insertItem.run("proxy", `item-${i}`, null, `Bank ${i}`, `cursor-${i}`, `ext-${i}`, stamp, stamp).lastInsertRowid;
      for (const [a, type, subtype] of [[0, "depository", "checking"], [1, "depository", "savings"]]) {
        bank.push(Number(insertAccount.run(item, `acc-${i}-${a}`, `${subtype} ${i}`, `00${i}${a}`, type, subtype, 2500 * (a + 1), 2400, stamp, stamp).lastInsertRowid));
      }
      if (i < 2) bank.push(Number(insertAccount.run(item, `acc-${i}-card`, `card ${i}`, `99${i}`, "credit", "credit card", 800, null, stamp, stamp).lastInsertRowid));
    }
    const cashItem = insertItem.run("cash", "cash", "cash", "Cash", null, null, "2026-01-01 00:00:00", "2026-01-01 00:00:00").lastInsertRowid;
    const cash = Number(insertAccount.run(cashItem, "cash", "Cash", null, "cash", "manual", 0, 0, stamp, stamp).lastInsertRowid);
    found.checking = bank[0];
    for (let f = 0; f < 6; f++) insertFund.run(`Fund ${f}`, f % 2 ? "🏖" : null, 1000 * (f + 1), 150 * f, f % 3 ? null : "2027-06-30", stamp, stamp);

    const merchants = Array.from({ length: MERCHANTS }, (_, i) => `Merchant ${i}`);
    let bankSerial = 0;
    const rows = []; // [transaction's values, its parts' [category, amount]]
    keys.forEach((key, monthIndex) => {
      const budgetId = Number(insertBudget.run(`${key}-01`, stamp, stamp).lastInsertRowid);
      // Each month has its own copies of the same 40 categories, as copying a month forward makes them.
      const categories = [];
      for (let c = 0; c < CATEGORIES; c++) {
        categories.push(Number(insertCategory.run(budgetId, groups[c % GROUPS], `Category ${pad(c)}`, c % 5 ? null : "🛒", 100 + c * 10, stamp, stamp).lastInsertRowid));
      }
      found.budgetId = budgetId;
      found.categories = categories;
      const last = monthIndex === keys.length - 1;
      for (let i = 0; i < perMonth; i++) {
        const day = 1 + Math.floor((i / perMonth) * 28);
        const date = `${key}-${pad(day)}`;
        const roll = random();
        const income = roll < 0.04;
        const transfer = roll >= 0.04 && roll < 0.07;
        const split = roll >= 0.07 && roll < 0.15;
        const unassigned = roll >= 0.15 && roll < 0.2;
        const refund = roll >= 0.2 && roll < 0.23;
        const byHand = random() < 0.08;
        const account = byHand ? cash : income ? bank[0] : pick(bank);
        const category = income || transfer || split || unassigned ? null : pick(categories);
        let amount = Math.round(random() * 20000) / 100 + 1;
        if (income) amount = -(1500 + Math.round(random() * 1000));
        else if (refund) amount = -Math.round(random() * 6000) / 100 - 1;
        const merchant = pick(merchants);
        const deleted = random() < 0.02 ? stamp : null;
        const moved = random() < 0.01 ? `${key}-${pad(Math.min(28, day + 1))}` : null;
        const pending = last && day >= 26 ? 1 : 0;
        const plaidId = byHand ? null : `bank-${++bankSerial}`;
        const row = [
          account, category, plaidId, merchant.toUpperCase(), byHand ? null : merchant, amount, date,
          pending, income ? 1 : 0, transfer ? 1 : 0, byHand && random() < 0.5 ? "by hand" : null,
          byHand ? null : "Shops, General", deleted, stamp, stamp, moved,
        ];
        const parts = [];
        if (split) {
          const whole = Math.abs(amount);
          const part = Math.round((whole / 3) * 100) / 100;
          parts.push([pick(categories), part], [pick(categories), Math.round((whole - part) * 100) / 100]);
        }
        rows.push([row, parts]);
      }
    });
    // Out of date order, as a backfill fills a history: a month's rows end up on
    // pages all over the file. Its own generator, so the rows stay the same.
    if (order === "random") {
      let s = seed + 1;
      const next = () => ((s = (s * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
      for (let i = rows.length - 1; i > 0; i--) {
        const j = Math.floor(next() * (i + 1));
        [rows[i], rows[j]] = [rows[j], rows[i]];
      }
    } else if (order !== "date") throw new Error(`unknown order ${order}`);
    for (const [row, parts] of rows) {
      const tx = Number(insertTx.run(...row).lastInsertRowid);
      for (const [category, amount] of parts) insertSplit.run(tx, category, amount, stamp, stamp);
    }
  })();
  return found;
}
