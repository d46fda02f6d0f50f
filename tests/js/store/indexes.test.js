// Indexes and query shapes chosen for speed must not change a figure: every screen
// draws the same on a varied history with and without the later indexes.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { freshDb, rawDb } from "../../support/db.js";
import { stubPage } from "../budgets/page_stub.js";
import { seedHistory } from "../../../bench/screens/seed.mjs";
import { dispatch } from "/js/router.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { roundCents } from "/js/money.js";
import { currentMonth } from "slabwork-js";

const SPEED_INDEXES = [
  "index_transactions_on_deleted_at_and_date",
  "index_transactions_on_budget_category_id_and_flags",
  "index_transaction_splits_on_budget_category_id",
  "index_transaction_splits_on_transaction_id",
  "index_budgets_on_month",
  "index_budget_categories_on_budget_id",
];

let found;
let paths;
before(async () => {
  await freshDb();
  const month = currentMonth();
  found = seedHistory(rawDb(), { months: 3, perMonth: 400, lastMonth: month });
  const [cat, other] = found.categories;
  const db = rawDb();
  // A row with a direct category and a split into it, one split twice into the same
  // category, and a split of a deleted row: each is listed once or not at all.
  const tx = (category, deleted = null) => Number(db.prepare(
    "INSERT INTO transactions (account_id, budget_category_id, name, amount, date, deleted_at) VALUES (?, ?, 'EDGE', 30, ?, ?)",
  ).run(found.checking, category, `${month}-03`, deleted).lastInsertRowid);
  const split = db.prepare("INSERT INTO transaction_splits (transaction_id, budget_category_id, amount) VALUES (?, ?, ?)");
  split.run(tx(cat), cat, 10);
  const twice = tx(null);
  split.run(twice, other, 15);
  split.run(twice, other, 15);
  split.run(tx(null, "2026-01-01T00:00:00.000Z"), cat, 30);
  // A second budget row of this month under another user.
  db.prepare("INSERT INTO budgets (user_id, month, total_income) VALUES (2, ?, 99)").run(`${month}-01`);

  const [y, m] = month.split("-").map(Number);
  const prev = m === 1 ? `${y - 1}-12` : `${y}-${String(m - 1).padStart(2, "0")}`;
  paths = [
    "/",
    `/budgets/${month}`,
    `/budgets/${prev}`,
    "/transactions",
    `/transactions?month=${prev}&account_id=${found.checking}`,
    "/transactions?unassigned=1&q=merchant 1",
    "/transactions/unassigned",
    "/reports",
    `/reports?month=${prev}`,
    ...found.categories.slice(0, 4).map((id) => `/budget_categories/${id}`),
  ];
});

async function drawAll() {
  const pages = {};
  for (const path of paths) {
    const page = stubPage(path);
    await dispatch(path);
    pages[path] = page.html;
  }
  return pages;
}

test("every screen draws the same with and without the speed indexes", async () => {
  const log = console.log;
  console.log = () => {};
  try {
    const indexed = await drawAll();
    for (const name of SPEED_INDEXES) rawDb().exec(`DROP INDEX ${name}`);
    const plain = await drawAll();
    for (const path of paths) {
      assert.ok(indexed[path].length > 2000, `${path} drew a screen`);
      assert.equal(indexed[path], plain[path], path);
    }
  } finally {
    console.log = log;
  }
});

test("a category's transactions are the live rows assigned to it or split into it, each once", async () => {
  for (const id of found.categories) {
    const want = rawDb().prepare(
      `SELECT DISTINCT * FROM transactions WHERE deleted_at IS NULL
         AND (budget_category_id = ? OR id IN (SELECT transaction_id FROM transaction_splits WHERE budget_category_id = ?))
       ORDER BY date DESC, id DESC`,
    ).all(id, id);
    const listed = await Transaction.forBudgetCategory(id);
    assert.deepEqual(listed.map(({ category_amount, is_split, ...t }) => t), want, `category ${id}`);
    // What each row counts for the category adds up to the category's spent figure.
    const counted = roundCents(listed.reduce((sum, t) => sum + t.category_amount, 0));
    assert.equal(counted, await BudgetCategory.spentAmount(id), `category ${id} rows`);
  }
});
