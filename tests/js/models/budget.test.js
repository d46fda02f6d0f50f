import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { Budget, isMonthKey } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { CategoryGroup } from "/js/mvc/models/category_group.js";
import { SinkingFund } from "/js/mvc/models/sinking_fund.js";
import { anAccount, addBudget, addCategory, addGroup, addTransaction, addSplit, rows, sql } from "./fixtures.js";

beforeEach(async () => {
  await freshDb();
});

test("a month key and a mid-month date find the same budget", async () => {
  const march = await addBudget({ month: "2026-03-01" });
  await addBudget({ month: "2026-04-01" });
  assert.equal((await Budget.findByMonth("2026-03")).id, march);
  assert.equal((await Budget.findByMonth("2026-03-15")).id, march);
  assert.equal(await Budget.findByMonth("2026-05"), null);
});

test("a month's budget is the one whose stored month begins with the key, whatever follows", async () => {
  // Imported files may hold other forms than YYYY-MM-01; the first seven characters decide.
  const stored = ["2026-09-01", "2026-09", "2026-09-30", "2026-09x", "2026-0:", "2026-08-31", "2026-10-01", "2026-0", "2026-1"];
  for (const month of stored) {
    await freshDb();
    await addBudget({ month });
    for (const key of ["2026-09", "2026-10", "2026-09-15"]) {
      const found = await Budget.findByMonth(key);
      assert.equal(found?.month ?? null, month.slice(0, 7) === key.slice(0, 7) ? month : null, `${month} for ${key}`);
    }
  }
});

test("findOrCreateForMonth stores the first day with no income, and finds another user's budget", async () => {
  const made = await Budget.findOrCreateForMonth("2026-03", 7);
  assert.equal(made.month, "2026-03-01");
  assert.equal(made.total_income, 0);
  assert.equal(made.user_id, 7);
  assert.equal(made.created_at, made.updated_at);

  // Months are looked up by month alone.
  const again = await Budget.findOrCreateForMonth("2026-03", 1);
  assert.equal(again.id, made.id);
  assert.equal(await Budget.count(), 1);
});

test("two loads of one month at once both get the one budget row", async () => {
  const [a, b] = await Promise.all([Budget.findOrCreateForMonth("2024-12", 1), Budget.findOrCreateForMonth("2024-12", 1)]);
  assert.equal(a.id, b.id);
  assert.deepEqual(await rows("SELECT month FROM budgets"), [{ month: "2024-12-01" }]);
});

test("a month that is not YYYY-MM with a real month throws and writes nothing", async () => {
  const bad = ["2026-13", "2026-00", "2026-3", "26-03", "2026/03", "march", "", "2026-03x", "../2026-03", null, undefined, 202603];
  for (const month of bad) {
    await assert.rejects(() => Budget.findOrCreateForMonth(month, 1), /Invalid month/, String(month));
    await assert.rejects(() => Budget.findByMonth(month), /Invalid month/, String(month));
  }
  // findOrCreate wants the key itself, not a date.
  await assert.rejects(() => Budget.findOrCreateForMonth("2026-03-15", 1), /Invalid month/);
  assert.equal(await Budget.count(), 0);
  assert.deepEqual(["2026-01", "2026-12", "2026-03-01", "2026-13"].map(isMonthKey), [true, true, false, false]);
});

test("recent lists the newest months first, 12 by default", async () => {
  for (let m = 1; m <= 12; m++) await addBudget({ month: `2025-${String(m).padStart(2, "0")}-01` });
  await addBudget({ month: "2026-01-01" });
  const recent = await Budget.recent();
  assert.equal(recent.length, 12);
  assert.equal(recent[0].month, "2026-01-01");
  assert.deepEqual((await Budget.recent(2)).map((b) => b.month), ["2026-01-01", "2025-12-01"]);
});

test("forBudget orders by group position then name and leaves out a category whose group is gone", async () => {
  const later = await addGroup({ name: "Later", position: 2 });
  const first = await addGroup({ name: "First", position: 1 });
  const gone = await addGroup({ name: "Gone", position: 0 });
  const budget = await addBudget();
  const other = await addBudget({ month: "2026-04-01" });
  await addCategory({ budget_id: budget, category_group_id: later, name: "Alpha" });
  await addCategory({ budget_id: budget, category_group_id: first, name: "Zeta" });
  await addCategory({ budget_id: budget, category_group_id: first, name: "Beta" });
  await addCategory({ budget_id: budget, category_group_id: gone, name: "Orphan" });
  await addCategory({ budget_id: other, category_group_id: first, name: "April" });
  await CategoryGroup.destroy(gone);

  const cats = await BudgetCategory.forBudget(budget);
  assert.deepEqual(cats.map((c) => [c.name, c.group_name, c.group_position]), [
    ["Beta", "First", 1],
    ["Zeta", "First", 1],
    ["Alpha", "Later", 2],
  ]);
  // Deleting a group leaves its categories in the table.
  assert.equal(await BudgetCategory.count({ name: "Orphan" }), 1);
});

test("all carries the budget's month, newest first, and leaves out a category whose budget is gone", async () => {
  const group = await addGroup();
  const march = await addBudget({ month: "2026-03-01" });
  const april = await addBudget({ month: "2026-04-01" });
  const gone = await addBudget({ month: "2026-05-01" });
  await addCategory({ budget_id: march, category_group_id: group, name: "B" });
  await addCategory({ budget_id: march, category_group_id: group, name: "A" });
  await addCategory({ budget_id: april, category_group_id: group, name: "C" });
  await addCategory({ budget_id: gone, category_group_id: group, name: "Lost" });
  await Budget.destroy(gone);
  const all = await BudgetCategory.all();
  assert.deepEqual(all.map((c) => [c.budget_month, c.name]), [
    ["2026-04-01", "C"],
    ["2026-03-01", "A"],
    ["2026-03-01", "B"],
  ]);
});

test("CategoryGroup.all sorts by position, then name", async () => {
  await addGroup({ name: "b", position: 1 });
  await addGroup({ name: "z", position: 0 });
  await addGroup({ name: "a", position: 1 });
  assert.deepEqual((await CategoryGroup.all()).map((g) => g.name), ["z", "a", "b"]);
});

test("copying a budget's categories fills a month once, however often or however fast it is asked", async () => {
  const group = await addGroup();
  const from = await addBudget({ month: "2026-02-01" });
  const to = await addBudget({ month: "2026-03-01" });
  await addCategory({ budget_id: from, category_group_id: group, name: "Rent", emoji: "🏠", planned_amount: 1200 });
  await addCategory({ budget_id: from, category_group_id: 999, name: "No group", planned_amount: 5.5 });

  // Two copies racing (a double click), then a third one later.
  await Promise.all([BudgetCategory.copyFromBudget(from, to), BudgetCategory.copyFromBudget(from, to)]);
  await BudgetCategory.copyFromBudget(from, to);
  const copies = await rows(
    "SELECT name, emoji, planned_amount, category_group_id FROM budget_categories WHERE budget_id = ? ORDER BY name",
    [to],
  );
  assert.deepEqual(copies, [
    { name: "No group", emoji: null, planned_amount: 5.5, category_group_id: 999 },
    { name: "Rent", emoji: "🏠", planned_amount: 1200, category_group_id: group },
  ]);
  await BudgetCategory.copyFromBudget(12345, to);
  assert.equal(await BudgetCategory.count({ budget_id: to }), 2);
});

test("a month whose only categories lost their group still takes a copy", async () => {
  const group = await addGroup();
  const from = await addBudget({ month: "2026-02-01" });
  const to = await addBudget({ month: "2026-03-01" });
  await addCategory({ budget_id: from, category_group_id: group, name: "Rent" });
  await addCategory({ budget_id: to, category_group_id: 999, name: "Orphan" });

  await BudgetCategory.copyFromBudget(from, to);
  assert.deepEqual((await BudgetCategory.forBudget(to)).map((c) => c.name), ["Rent"]);
});

test("spentAmount: direct amounts of unsplit rows plus signed parts, refunds lowering it", async () => {
  const accountId = await anAccount();
  const group = await addGroup();
  const budget = await addBudget();
  const food = await addCategory({ budget_id: budget, category_group_id: group, name: "Food" });
  const fun = await addCategory({ budget_id: budget, category_group_id: group, name: "Fun" });
  const tx = (row) => addTransaction({ account_id: accountId, ...row });

  assert.equal(await BudgetCategory.spentAmount(food), 0);

  await tx({ amount: 40, budget_category_id: food });
  await tx({ amount: -15, budget_category_id: food }); // refund
  const split = await tx({ amount: 30 });
  await addSplit({ transaction_id: split, budget_category_id: food, amount: 10 });
  await addSplit({ transaction_id: split, budget_category_id: fun, amount: 20 });
  // Assigned after it was split: it still counts only through its parts.
  const assigned = await tx({ amount: 42.5, budget_category_id: food });
  await addSplit({ transaction_id: assigned, budget_category_id: food, amount: 20 });
  await addSplit({ transaction_id: assigned, budget_category_id: fun, amount: 22.5 });
  // A split refund: the parts are stored positive and count with the refund's sign.
  const refund = await tx({ amount: -60 });
  await addSplit({ transaction_id: refund, budget_category_id: food, amount: 30 });
  await addSplit({ transaction_id: refund, budget_category_id: fun, amount: 30 });
  // Never counted: deleted, income, transfers, their splits, and splits of a row deleted for good.
  await tx({ amount: 100, budget_category_id: food, deleted_at: "x" });
  await tx({ amount: -100, budget_category_id: food, is_income: 1 });
  const transfer = await tx({ amount: 8, untracked: 1 });
  await addSplit({ transaction_id: transfer, budget_category_id: food, amount: 8 });
  const softDeleted = await tx({ amount: 50, deleted_at: "x" });
  await addSplit({ transaction_id: softDeleted, budget_category_id: food, amount: 50 });
  const income = await tx({ amount: -50, is_income: 1 });
  await addSplit({ transaction_id: income, budget_category_id: food, amount: 50 });
  const purged = await tx({ amount: 70 });
  await addSplit({ transaction_id: purged, budget_category_id: food, amount: 70 });
  await sql("DELETE FROM transactions WHERE id = ?", [purged]);

  assert.equal(await BudgetCategory.spentAmount(food), 40 - 15 + 10 + 20 - 30);
  assert.equal(await BudgetCategory.spentAmount(fun), 20 + 22.5 - 30);
  // The grouped read of the whole budget gives the same figures.
  assert.deepEqual([...(await BudgetCategory.spentByBudget(budget))].sort(), [[food, 25], [fun, 12.5]].sort());

  await tx({ amount: -500, budget_category_id: fun });
  assert.equal(await BudgetCategory.spentAmount(fun), -487.5);
});

test("sinking funds: deposit adds without a limit, withdraw is floored at 0", async () => {
  const fund = await SinkingFund.create({ name: "Car", emoji: "🚗", goal_amount: 100, current_amount: 0, target_date: null, notes: null, user_id: 1 });
  await new Promise((r) => setTimeout(r, 5));
  await SinkingFund.deposit(fund.id, 250.25);
  const deposited = await SinkingFund.find(fund.id);
  assert.equal(deposited.current_amount, 250.25);
  assert.ok(deposited.updated_at > fund.updated_at);
  await SinkingFund.withdraw(fund.id, 50.25);
  assert.equal((await SinkingFund.find(fund.id)).current_amount, 200);
  await SinkingFund.withdraw(fund.id, 1000);
  assert.equal((await SinkingFund.find(fund.id)).current_amount, 0);
});

test("deposit and withdraw refuse amounts that are not finite and above 0", async () => {
  const fund = await SinkingFund.create({ name: "Car", goal_amount: 100, current_amount: 10, user_id: 1 });
  const bad = [0, -5, NaN, Infinity, -Infinity, "5", null, undefined];
  for (const amount of bad) {
    await assert.rejects(() => SinkingFund.deposit(fund.id, amount), RangeError, String(amount));
    await assert.rejects(() => SinkingFund.withdraw(fund.id, amount), RangeError, String(amount));
  }
  const stored = await SinkingFund.find(fund.id);
  assert.equal(stored.current_amount, 10);
  assert.equal(stored.updated_at, fund.updated_at);
});

test("SinkingFund.all sorts by name", async () => {
  for (const name of ["Trip", "Car", "Gift"]) {
    await SinkingFund.create({ name, goal_amount: 1, current_amount: 0, user_id: 1 });
  }
  assert.deepEqual((await SinkingFund.all()).map((f) => f.name), ["Car", "Gift", "Trip"]);
});
