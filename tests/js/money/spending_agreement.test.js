// Every screen that shows a category's spending gives the same figure for the
// same month, equal to the one worked out by hand, on a real SQLite file.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { CATEGORIES, SPENT_BY_HAND, UNASSIGNED, moneyFixture } from "../../support/money_fixture.js";
import { stubPage } from "../budgets/page_stub.js";
import { dbRun } from "/js/db.js";
import { DashboardController } from "/js/mvc/controllers/dashboard_controller.js";
import { BudgetsController } from "/js/mvc/controllers/budgets_controller.js";
import { BudgetCategoriesController } from "/js/mvc/controllers/budget_categories_controller.js";
import { TransactionsController } from "/js/mvc/controllers/transactions_controller.js";
import { createFromFormData } from "/js/mvc/models/transaction_entry.js";
import { loadReports } from "/js/mvc/controllers/reports_controller.js";
import { removeSplits } from "/js/mvc/controllers/transaction_splits_controller.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { currentMonth, formatCurrency } from "slabwork-js";

const MONTH = currentMonth();

beforeEach(async () => {
  await freshDb();
  for (const [sql, bind] of moneyFixture(MONTH)) await dbRun(sql, bind);
  // Another month's category of the same name, with spending of its own, stays out of this month's figures.
  await dbRun("INSERT INTO budgets (id, user_id, month, total_income) VALUES (2, 1, '1999-01-01', 0)");
  await dbRun("INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (9, 2, 1, 'Groceries', 5)");
  await dbRun("INSERT INTO transactions (account_id, name, amount, date, budget_category_id) VALUES (1, 'Old', 11, '1999-01-02', 9)");
});

async function rendered(path, action) {
  const page = stubPage(path);
  await action();
  return page.html;
}

// Spent per category name as each screen shows it, in currency text.
async function figuresOnEveryScreen() {
  const dashboard = await rendered("/", () => new DashboardController().show());
  const budget = await rendered(`/budgets/${MONTH}`, () => new BudgetsController().show({ month: MONTH }));
  const reports = new Map((await loadReports(MONTH)).spendingByCategory.map((r) => [r.name, formatCurrency(r.amount)]));
  const screens = {};
  for (const { id, name } of CATEGORIES) {
    const page = await rendered(`/budget_categories/${id}`, () => new BudgetCategoriesController().transactions());
    const row = budget.slice(budget.indexOf(`id="budget_category_${id}"`));
    screens[name] = {
      dashboard: new RegExp(`>${name}</span></div><span class="shrink-0 text-sm [a-z0-9-]+">([^ ]+) /`).exec(dashboard)?.[1],
      // The Spent cell, after the label that narrow windows show.
      budget: /text-gray-500">(?:<span[^>]*>Spent<\/span>)?([^<]+)</.exec(row)?.[1],
      category: />([^<>]+) spent</.exec(page)?.[1] ?? formatCurrency(0),
      reports: reports.get(name) ?? formatCurrency(0),
    };
  }
  return { screens, dashboard, reports };
}

const everywhere = (amount) => {
  const text = formatCurrency(amount);
  return { dashboard: text, budget: text, category: text, reports: text };
};

test("dashboard, month budget, category page and Reports agree with the figures worked out by hand", async () => {
  const { screens, dashboard, reports } = await figuresOnEveryScreen();
  for (const { name } of CATEGORIES) assert.deepEqual(screens[name], everywhere(SPENT_BY_HAND[name]), name);
  assert.equal(reports.get("Unassigned"), formatCurrency(UNASSIGNED.amount));

  // Only the plain row waits for a category: the split ones, also the one someone assigned, do not.
  assert.equal(await Transaction.unassignedCount(), UNASSIGNED.count);
  assert.match(dashboard, new RegExp(`>${UNASSIGNED.count} to assign →<`));
  const list = await rendered("/transactions", () => new TransactionsController().index({}));
  assert.match(list, new RegExp(`>${UNASSIGNED.count} unassigned</a>`));
  const unassigned = await rendered("/transactions/unassigned", () => new TransactionsController().unassigned());
  assert.deepEqual([...unassigned.matchAll(/data-transaction-id="(\d+)"/g)].map((m) => m[1]), ["9"]);
  // The assigned split shows as split, not with a category select.
  const card = list.slice(list.indexOf('data-transaction-id="8"'), list.indexOf('data-transaction-id="7"'));
  assert.ok(card.includes(">Split</span>") && !card.includes("<select"), card);
});

test("removing every part of a split returns it to unassigned, and every figure follows", async () => {
  await removeSplits(2); // 42.50: Groceries 20, Dining 22.50
  const { screens } = await figuresOnEveryScreen();
  assert.deepEqual(screens.Groceries, everywhere(SPENT_BY_HAND.Groceries - 20));
  assert.deepEqual(screens.Dining, everywhere(SPENT_BY_HAND.Dining - 22.5));
  assert.deepEqual(screens.Home, everywhere(SPENT_BY_HAND.Home));
  assert.equal((await loadReports(MONTH)).spendingByCategory.find((r) => r.name === "Unassigned").amount,
    UNASSIGNED.amount + 42.5);
  assert.deepEqual((await Transaction.unassigned()).map((t) => t.id), [9, 2]);
});

test("an expense typed with a minus is a refund: Groceries' spending drops by it on every screen", async () => {
  const data = new FormData();
  const fields = { transaction_type: "expense", date: `${MONTH}-02`, name: "Returned melons", amount: "-15.20",
    account_id: "1", budget_category_id: "1", notes: "" };
  for (const [k, v] of Object.entries(fields)) data.append(k, v);
  const tx = await createFromFormData(data);
  assert.deepEqual([tx.amount, tx.is_income, tx.budget_category_id], [-15.2, 0, 1]);
  const { screens } = await figuresOnEveryScreen();
  assert.deepEqual(screens.Groceries, everywhere(SPENT_BY_HAND.Groceries - 15.2));
  // Listed as money in.
  const list = await rendered("/transactions", () => new TransactionsController().index({}));
  assert.match(list.slice(list.indexOf(`data-transaction-id="${tx.id}"`)), /text-green-600">\+\$15\.20</);
});
