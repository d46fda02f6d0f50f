// Money that arrives without a category and money whose category was deleted,
// through the models and page controllers on a real SQLite file: the first
// changes no figure until it is assigned, the second waits on every screen to
// be assigned again.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { SPENT_BY_HAND, UNASSIGNED, moneyFixture } from "../../support/money_fixture.js";
import { stubPage } from "../budgets/page_stub.js";
import { dbRun } from "/js/db.js";
import { runMigrations } from "/js/migrations.js";
import { DashboardController } from "/js/mvc/controllers/dashboard_controller.js";
import { TransactionsController } from "/js/mvc/controllers/transactions_controller.js";
import { loadReports, trendMonths } from "/js/mvc/controllers/reports_controller.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { deleteQuestion } from "/js/mvc/views/budget_categories/edit.js";
import { currentMonth, formatCurrency } from "slabwork-js";

const MONTH = currentMonth();
const PREVIOUS = trendMonths(MONTH)[4];
const day = (month, d) => `${month}-${String(d).padStart(2, "0")}`;

beforeEach(async () => {
  await freshDb();
  for (const [sql, bind] of moneyFixture(MONTH)) await dbRun(sql, bind);
});

async function rendered(path, action) {
  const page = stubPage(path);
  await action();
  return page.html;
}

const dashboardSpent = async () => {
  const html = await rendered("/", () => new DashboardController().show());
  return />Spent<\/p><p[^>]*>([^<]+)</.exec(html)?.[1];
};
const listIds = (html) => [...html.matchAll(/data-transaction-id="(\d+)"/g)].map((m) => Number(m[1]));
const sum = (rows) => Math.round(rows.reduce((s, r) => s + r.amount, 0) * 100) / 100;

// Deposits as the bank sync writes them: new rows, unassigned, not marked as income.
async function syncDeposits() {
  const deposit = (id, name, amount, date) =>
    Transaction.upsertByPlaidId(id, { account_id: 1, amount, date, name, merchant_name: null, pending: 0, plaid_category: null });
  await deposit("dep-1", "PAYROLL DEPOSIT", -2100, day(MONTH, 10));
  await deposit("dep-2", "PAYROLL DEPOSIT", -1780.66, day(MONTH, 11));
  await deposit("dep-3", "MOBILE DEPOSIT", -2004.45, day(PREVIOUS, 15));
}

test("synced deposits without a category change no spending figure until they are assigned", async () => {
  const before = await loadReports(MONTH);
  const spentBefore = await dashboardSpent();
  await syncDeposits();
  const after = await loadReports(MONTH);

  // The trend, the month's chart and the merchants read as before the sync.
  assert.deepEqual(after.monthlyTrend, before.monthlyTrend);
  assert.deepEqual(after.spendingByCategory, before.spendingByCategory);
  assert.deepEqual(after.topMerchants, before.topMerchants);
  assert.ok(!after.topMerchants.some((m) => m.name === "PAYROLL DEPOSIT"));
  assert.equal(after.spendingByCategory.find((r) => r.name === "Unassigned").amount, UNASSIGNED.amount);
  assert.ok(after.monthlyTrend.every((m) => m.amount >= 0));

  // Every figure adds up to the same month: the trend's month is the chart's
  // bars, and the dashboard's Spent is the categories' bars.
  const categoriesSpent = SPENT_BY_HAND.Groceries + SPENT_BY_HAND.Dining + SPENT_BY_HAND.Home;
  assert.equal(after.monthlyTrend.at(-1).amount, sum(after.spendingByCategory));
  assert.equal(sum(after.spendingByCategory.filter((r) => r.name !== "Unassigned")), categoriesSpent);
  assert.equal(await dashboardSpent(), formatCurrency(categoriesSpent));
  assert.equal(spentBefore, formatCurrency(categoriesSpent));

  // They wait for a category; assigned, one is its category's refund; as income, no spending.
  assert.equal(await Transaction.unassignedCount(), UNASSIGNED.count + 3);
  const [dep1] = await Transaction.exec("SELECT id FROM transactions WHERE plaid_transaction_id = 'dep-1'");
  const [dep2] = await Transaction.exec("SELECT id FROM transactions WHERE plaid_transaction_id = 'dep-2'");
  await Transaction.update(dep1.id, { budget_category_id: 3 });
  await Transaction.update(dep2.id, { is_income: 1, budget_category_id: null });
  const assigned = await loadReports(MONTH);
  assert.equal(assigned.spendingByCategory.find((r) => r.name === "Home").amount, SPENT_BY_HAND.Home - 2100);
  assert.equal(assigned.monthlyTrend.at(-1).amount, before.monthlyTrend.at(-1).amount - 2100);
  assert.equal(await BudgetCategory.spentAmount(3), SPENT_BY_HAND.Home - 2100);
});

test("a deleted category's transactions and parts wait to be assigned again on every screen", async () => {
  // Dining holds the direct refund 4 and parts of 2 (22.50) and 8 (30).
  const holdings = await BudgetCategory.holdings(2);
  assert.deepEqual(holdings, { transactions: 1, parts: 2 });
  assert.equal(deleteQuestion("DINING", holdings),
    "Delete DINING? It holds 1 transaction and 2 split parts. They become unassigned, to be assigned again.");
  assert.equal(deleteQuestion('"Dining"', { transactions: 0, parts: 1 }),
    'Delete "Dining"? It holds 1 split part. It becomes unassigned, to be assigned again.');
  assert.equal(deleteQuestion("Empty", { transactions: 0, parts: 0 }), "Delete Empty?");
  assert.deepEqual(await BudgetCategory.holdings(3), { transactions: 0, parts: 2 });

  await BudgetCategory.destroy(2);

  const waiting = [9, 8, 4, 2];
  assert.equal(await Transaction.unassignedCount(), waiting.length);
  assert.deepEqual((await Transaction.unassigned()).map((t) => t.id), waiting);
  const list = await rendered("/transactions?unassigned=1", () => new TransactionsController().index({ unassigned: "1" }));
  assert.deepEqual(listIds(list), waiting);
  assert.match(list, new RegExp(`>${waiting.length} unassigned</a>`));
  const page = await rendered("/transactions/unassigned", () => new TransactionsController().unassigned());
  assert.deepEqual(listIds(page), waiting);
  const dashboard = await rendered("/", () => new DashboardController().show());
  assert.match(dashboard, new RegExp(`>${waiting.length} to assign →<`));

  // Its money out is unassigned spending; its refund is money in without a category.
  const reports = await loadReports(MONTH);
  assert.equal(reports.spendingByCategory.find((r) => r.name === "Dining"), undefined);
  assert.equal(reports.spendingByCategory.find((r) => r.name === "Unassigned").amount, UNASSIGNED.amount + 22.5 + 30);
  // The other categories keep their figures.
  assert.equal(await BudgetCategory.spentAmount(1), SPENT_BY_HAND.Groceries);

  // Assigned again, it leaves the unassigned ones and counts under its new category.
  await Transaction.update(4, { budget_category_id: 1 });
  assert.deepEqual((await Transaction.unassigned()).map((t) => t.id), [9, 8, 2]);
  assert.equal(await BudgetCategory.spentAmount(1), SPENT_BY_HAND.Groceries - 15);
});

test("a file from before whose transaction points to a category that is gone: the migrations make it unassigned", async () => {
  // As a file from an older version holds it, whose category delete left the pointer.
  await dbRun("INSERT INTO transactions (id, account_id, name, amount, date, budget_category_id) VALUES (20, 1, 'Orphan', 12, ?, 777)", [day(PREVIOUS, 3)]);
  await dbRun("DELETE FROM schema_migrations WHERE version = 27");
  await runMigrations();
  assert.ok((await Transaction.unassigned()).some((t) => t.id === 20));
  const recent = await Transaction.recent(20);
  assert.equal(recent.find((t) => t.id === 20).category_name, null);
  assert.equal((await loadReports(PREVIOUS)).spendingByCategory.find((r) => r.name === "Unassigned").amount, 12);
});

test("deleting a category that holds part of a split refund leaves that money in out of Unassigned", async () => {
  // Home holds 30.00 of the split refund 3 (and a transfer's part, which counts nowhere).
  const before = await loadReports(MONTH);
  await BudgetCategory.destroy(3);
  const after = await loadReports(MONTH);
  assert.equal(after.spendingByCategory.find((r) => r.name === "Home"), undefined);
  assert.equal(after.spendingByCategory.find((r) => r.name === "Unassigned").amount, UNASSIGNED.amount);
  assert.equal(after.monthlyTrend.at(-1).amount, sum(after.spendingByCategory));
  // The refund's part no longer lowers the month's spending.
  assert.equal(after.monthlyTrend.at(-1).amount, before.monthlyTrend.at(-1).amount - SPENT_BY_HAND.Home);
});
