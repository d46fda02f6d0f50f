import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { dbRun } from "/js/db.js";
import { ApplicationModel } from "/js/mvc/models/application_model.js";
import { roundCents } from "/js/money.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { CategoryGroup } from "/js/mvc/models/category_group.js";
import { SinkingFund } from "/js/mvc/models/sinking_fund.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { Account } from "/js/mvc/models/account.js";
import { anAccount, addTransaction, addGroup, addItem, rows, sql } from "./fixtures.js";

const ISO_MS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Counts what reaches the store, and lets the test hold back or fail a call.
function spyOn(Model) {
  const calls = [];
  class Spy extends Model {
    static async exec(sql, bind) {
      calls.push(["exec", sql]);
      return super.exec(sql, bind);
    }
    static async run(sql, bind) {
      calls.push(["run", sql]);
      return super.run(sql, bind);
    }
  }
  return { Spy, calls };
}

beforeEach(async () => {
  await freshDb();
});

test("create stamps both columns with one value and returns the row as find reads it", async () => {
  const fund = await SinkingFund.create({
    name: "Holiday",
    emoji: null,
    goal_amount: 500,
    current_amount: 0,
    target_date: null,
    notes: null,
    user_id: 1,
  });
  assert.match(fund.created_at, ISO_MS);
  assert.equal(fund.created_at, fund.updated_at);
  assert.deepEqual(fund, await SinkingFund.find(fund.id));
  assert.equal(fund.goal_amount, 500);

  // The subclass's find shapes what create returns: the account carries its bank's name.
  const itemId = await addItem({ institution_name: "Credit Union" });
  const account = await Account.create({ plaid_item_id: itemId, plaid_account_id: "a1", name: "Savings" });
  assert.equal(account.institution_name, "Credit Union");
});

test("a created_at handed to create keeps its place and takes the stamp", async () => {
  const { Spy, calls } = spyOn(CategoryGroup);
  const group = await Spy.create({ created_at: "1999-01-01T00:00:00.000Z", name: "Bills", position: 0 });
  assert.equal(group.created_at, group.updated_at);
  assert.notEqual(group.created_at, "1999-01-01T00:00:00.000Z");
  const insert = calls.find(([kind]) => kind === "run")[1];
  assert.match(insert, /^INSERT INTO category_groups \(created_at, name, position, updated_at\) VALUES \(\?, \?, \?, \?\)$/);
  // The id query follows the insert as the very next statement.
  const at = calls.findIndex(([kind]) => kind === "run");
  assert.equal(calls[at + 1][1], "SELECT last_insert_rowid() AS id");
});

test("update stamps updated_at, also with no attributes, and returns the row", async () => {
  const group = await CategoryGroup.create({ name: "Bills", position: 0 });
  await sleep(5);
  const renamed = await CategoryGroup.update(group.id, { name: "Home" });
  assert.equal(renamed.name, "Home");
  assert.equal(renamed.created_at, group.created_at);
  assert.ok(renamed.updated_at > group.updated_at);

  await sleep(5);
  const touched = await CategoryGroup.update(group.id, {});
  assert.ok(touched.updated_at > renamed.updated_at);
  assert.equal(touched.name, "Home");

  assert.equal(await CategoryGroup.update(9999, { name: "Nobody" }), null);
  assert.equal(await CategoryGroup.count(), 1);
});

test("update returns what the subclass's find sees: a soft-deleted transaction is null", async () => {
  const accountId = await anAccount();
  const id = await addTransaction({ account_id: accountId, deleted_at: "2026-03-11T00:00:00.000Z" });
  assert.equal(await Transaction.update(id, { notes: "seen" }), null);
  const [row] = await rows("SELECT notes FROM transactions WHERE id = ?", [id]);
  assert.equal(row.notes, "seen");
});

test("all, find, where, sum, count and destroy on one table", async () => {
  await addGroup({ name: "B", position: 2 });
  await addGroup({ name: "A", position: 1 });
  await addGroup({ name: "C", position: 1 });

  // The base's own reads, on a model that replaces none of them.
  class Groups extends ApplicationModel {
    static get tableName() {
      return "category_groups";
    }
  }
  assert.deepEqual((await Groups.all()).map((g) => g.name), ["B", "A", "C"]);
  assert.deepEqual(await Groups.where({}), await Groups.all());
  assert.deepEqual((await CategoryGroup.where({ position: 1, name: "C" })).map((g) => g.name), ["C"]);
  assert.equal(await CategoryGroup.sum("position"), 4);
  assert.equal(await CategoryGroup.sum("position", { position: 1 }), 2);
  assert.equal(await CategoryGroup.count({ position: 1 }), 2);
  assert.equal(await CategoryGroup.find(12345), null);

  await CategoryGroup.destroy(1);
  assert.equal(await CategoryGroup.find(1), null);
  assert.equal(await CategoryGroup.count(), 2);
});

test("sum over no rows and count of an empty table are 0", async () => {
  assert.equal(await SinkingFund.sum("goal_amount"), 0);
  assert.equal(await SinkingFund.sum("goal_amount", { user_id: 7 }), 0);
  assert.equal(await SinkingFund.count(), 0);
});

test("the base itself has no table", async () => {
  for (const call of [() => ApplicationModel.all(), () => ApplicationModel.find(1), () => ApplicationModel.create({ a: 1 })]) {
    await assert.rejects(call, { message: "tableName must be defined on subclass" });
  }
});

test("column names that are not plain identifiers throw before any SQL is built", async () => {
  const bad = [
    "name; DROP TABLE category_groups",
    "name = name OR 1 = 1 --",
    "Name",
    "1position",
    "position-1",
    "",
    "na me",
    "\"name\"",
  ];
  const { Spy, calls } = spyOn(CategoryGroup);
  await addGroup();
  for (const column of bad) {
    const label = JSON.stringify(column);
    await assert.rejects(() => Spy.where({ [column]: 1 }), /Invalid column name/, label);
    await assert.rejects(() => Spy.count({ [column]: 1 }), /Invalid column name/, label);
    await assert.rejects(() => Spy.sum(column), /Invalid column name/, label);
    await assert.rejects(() => Spy.sum("position", { [column]: 1 }), /Invalid column name/, label);
    await assert.rejects(() => Spy.create({ name: "x", [column]: 1 }), /Invalid column name/, label);
    await assert.rejects(() => Spy.update(1, { [column]: 1 }), /Invalid column name/, label);
  }
  assert.deepEqual(calls, []);
  assert.equal(await CategoryGroup.count(), 1);
  // Good names still work, including leading underscores and digits later on.
  assert.equal(await CategoryGroup.count({ position: 0 }), 1);
});

test("a failing insert rejects create before the id query is asked", async () => {
  const { Spy, calls } = spyOn(CategoryGroup);
  await assert.rejects(() => Spy.create({ name: null, position: 0 }), /NOT NULL/);
  assert.deepEqual(calls.map(([kind]) => kind), ["run"]);
});

test("flags written through the models as booleans are stored as 0/1 and found by = 1", async () => {
  const accountId = await anAccount();
  // On the desktop a boolean binds as its JSON text, which never equals 1.
  await dbRun(
    "INSERT INTO transactions (account_id, name, amount, date, is_income) VALUES (?, 'raw', -5, '2026-03-02', ?)",
    [accountId, true],
  );
  const [raw] = await rows("SELECT is_income, typeof(is_income) AS kind FROM transactions");
  assert.notEqual(raw.is_income, 1, "harness must bind booleans as the desktop does");

  const tx = await Transaction.create({
    name: "Salary",
    amount: -2000,
    date: "2026-03-01",
    is_income: true,
    account_id: accountId,
    budget_category_id: null,
    notes: null,
    pending: false,
    untracked: false,
  });
  assert.equal(tx.is_income, 1);
  assert.equal(tx.pending, 0);
  const income = await Transaction.incomeForMonth("2026-03");
  assert.deepEqual(income.map((t) => t.name), ["Salary"]);
  assert.equal(await Transaction.count({ is_income: true }), 1);
});

test("amounts that are not finite numbers are refused before anything is written", async () => {
  const accountId = await anAccount();
  const groupId = await addGroup();
  const category = await BudgetCategory.create({ budget_id: 1, category_group_id: groupId, name: "Food", planned_amount: 5 });
  const before = await rows("SELECT (SELECT COUNT(*) FROM transactions) AS n, (SELECT planned_amount FROM budget_categories) AS planned, (SELECT current_balance FROM accounts) AS balance");
  for (const bad of ["abc", "12", NaN, Infinity, -Infinity, true]) {
    const refused = (err) => err instanceof RangeError && err.message.startsWith("Amount must be a finite number, got ");
    await assert.rejects(Transaction.create({ account_id: accountId, amount: bad, date: "2026-03-01" }), refused, String(bad));
    await assert.rejects(BudgetCategory.update(category.id, { planned_amount: bad }), refused, String(bad));
    await assert.rejects(Account.updateBalanceByPlaidAccountId("acc-1", bad, 1), refused, String(bad));
  }
  await assert.rejects(Transaction.create({ account_id: accountId, amount: "abc" }), { message: 'Amount must be a finite number, got "abc" for amount' });
  assert.deepEqual(await rows("SELECT (SELECT COUNT(*) FROM transactions) AS n, (SELECT planned_amount FROM budget_categories) AS planned, (SELECT current_balance FROM accounts) AS balance"), before);
  // A balance the bank does not report stays without a value.
  await Account.updateBalanceByPlaidAccountId("acc-1", 12.5, null);
  assert.deepEqual(await rows("SELECT current_balance, available_balance FROM accounts"), [{ current_balance: 12.5, available_balance: null }]);
});

test("money sums come back in whole cents", async () => {
  const accountId = await anAccount();
  const groupId = await addGroup();
  for (const [amounts, total] of [
    [Array(10).fill(0.1), 1],
    [[0.1, 0.2], 0.3],
    [[-0.1, -0.2], -0.3],
    [[0.1, -0.1], 0],
  ]) {
    await sql("DELETE FROM transactions");
    await sql("DELETE FROM budget_categories");
    const category = await BudgetCategory.create({ budget_id: 1, category_group_id: groupId, name: "Food" });
    for (const amount of amounts) await addTransaction({ account_id: accountId, amount, budget_category_id: category.id });
    assert.equal(await Transaction.sum("amount"), total, String(amounts));
    assert.equal(await BudgetCategory.spentAmount(category.id), total, String(amounts));
  }
  await sql("DELETE FROM accounts");
  for (const balance of [0.1, 0.2]) await sql("INSERT INTO accounts (plaid_item_id, plaid_account_id, current_balance) VALUES (1, ?, ?)", [String(balance), balance]);
  assert.equal(await Account.totalBalance(), 0.3);
  assert.ok(Object.is(roundCents(-0.001), 0));
});
