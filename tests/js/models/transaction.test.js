import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { TransactionSplit } from "/js/mvc/models/transaction_split.js";
import { anAccount, addAccount, addBudget, addCategory, addGroup, addTransaction, addSplit, rows, sql } from "./fixtures.js";

const bankAttrs = (over = {}) => ({
  account_id: 1,
  amount: 12.5,
  date: "2026-03-05",
  name: "COFFEE 123",
  merchant_name: "Coffee",
  pending: 0,
  plaid_category: "Food and Drink, Coffee",
  ...over,
});

let accountId;
let categoryId;
let otherCategoryId;

beforeEach(async () => {
  await freshDb();
  accountId = await anAccount();
  const groupId = await addGroup();
  const budgetId = await addBudget();
  categoryId = await addCategory({ budget_id: budgetId, category_group_id: groupId, name: "Food" });
  otherCategoryId = await addCategory({ budget_id: budgetId, category_group_id: groupId, name: "Fun" });
});

test("upsertByPlaidId creates a new bank transaction as unassigned, not income, not a transfer", async () => {
  const tx = await Transaction.upsertByPlaidId("bank-1", bankAttrs({ account_id: accountId }));
  assert.equal(tx.plaid_transaction_id, "bank-1");
  assert.equal(tx.is_income, 0);
  assert.equal(tx.untracked, 0);
  assert.equal(tx.budget_category_id, null);
  assert.equal(tx.created_at, tx.updated_at);
  assert.deepEqual((await Transaction.unassigned()).map((t) => t.id), [tx.id]);
});

test("upsertByPlaidId rewrites the bank's fields and keeps the user's", async () => {
  const id = await addTransaction({
    account_id: accountId,
    plaid_transaction_id: "bank-1",
    budget_category_id: categoryId,
    notes: "mine",
    untracked: 0,
    date: "2026-03-09",
    original_date: "2026-03-04",
    pending: 1,
  });
  const tx = await Transaction.upsertByPlaidId("bank-1", bankAttrs({ account_id: accountId, pending: 0, amount: 13 }));
  assert.equal(tx.id, id);
  assert.equal(tx.amount, 13);
  assert.equal(tx.pending, 0);
  // The bank's date wins; the date before the first move stays on record.
  assert.equal(tx.date, "2026-03-05");
  assert.equal(tx.original_date, "2026-03-04");
  assert.equal(tx.budget_category_id, categoryId);
  assert.equal(tx.notes, "mine");
  assert.equal(await Transaction.count(), 1);
});

test("a soft-deleted transaction reported again by the bank is updated but stays deleted", async () => {
  const deletedAt = "2026-03-20T10:00:00.000Z";
  const id = await addTransaction({ account_id: accountId, plaid_transaction_id: "bank-1", deleted_at: deletedAt });
  const result = await Transaction.upsertByPlaidId("bank-1", bankAttrs({ account_id: accountId, amount: 99 }));
  assert.equal(result, null);
  const all = await rows("SELECT id, amount, deleted_at FROM transactions");
  assert.deepEqual(all, [{ id, amount: 99, deleted_at: deletedAt }]);
  assert.deepEqual(await Transaction.all(), []);
  assert.equal(await Transaction.find(id), null);
});

test("destroyByPlaidId and destroy delete softly", async () => {
  const a = await addTransaction({ account_id: accountId, plaid_transaction_id: "bank-a" });
  const b = await addTransaction({ account_id: accountId });
  await Transaction.destroyByPlaidId("bank-a");
  await Transaction.destroy(b);
  const stored = await rows("SELECT id, deleted_at, updated_at FROM transactions ORDER BY id");
  assert.equal(stored.length, 2);
  for (const row of stored) {
    assert.match(row.deleted_at, /Z$/);
    assert.equal(row.updated_at, row.deleted_at);
  }
  assert.deepEqual(await Transaction.all(), []);
  assert.equal(await Transaction.find(a), null);
});

test("a moved date keeps original_date through two moves and a move back", async () => {
  const id = await addTransaction({ account_id: accountId, date: "2026-03-31" });
  await Transaction.updateDate(id, "2026-04-01");
  assert.deepEqual(await dateOf(id), { date: "2026-04-01", original_date: "2026-03-31" });
  await Transaction.updateDate(id, "2026-04-15");
  assert.deepEqual(await dateOf(id), { date: "2026-04-15", original_date: "2026-03-31" });
  await Transaction.updateDate(id, "2026-03-31");
  assert.deepEqual(await dateOf(id), { date: "2026-03-31", original_date: "2026-03-31" });
});

async function dateOf(id) {
  const [row] = await rows("SELECT date, original_date FROM transactions WHERE id = ?", [id]);
  return row;
}

test("incomeForMonth covers the month's first day up to, not including, the next month's", async () => {
  const dates = ["2026-08-31", "2026-09-01", "2026-09-30", "2026-10-01", "2026-11-30", "2026-12-01", "2026-12-31", "2027-01-01"];
  for (const date of dates) await addTransaction({ account_id: accountId, is_income: 1, amount: -100, date, name: date });
  // Not income, or deleted: never in the list.
  await addTransaction({ account_id: accountId, amount: -5, date: "2026-12-10", name: "refund" });
  await addTransaction({ account_id: accountId, is_income: 1, amount: -5, date: "2026-12-11", name: "gone", deleted_at: "x" });

  const cases = [
    ["2026-12", ["2026-12-31", "2026-12-01"]],
    ["2026-09", ["2026-09-30", "2026-09-01"]],
    ["2027-01", ["2027-01-01"]],
    ["2026-05", []],
  ];
  for (const [month, expected] of cases) {
    assert.deepEqual((await Transaction.incomeForMonth(month)).map((t) => t.name), expected, month);
  }
});

test("unassigned leaves out income, transfers, categorised, split and deleted rows", async () => {
  const plain = await addTransaction({ account_id: accountId, name: "plain", date: "2026-03-01" });
  const split = await addTransaction({ account_id: accountId, name: "split", date: "2026-03-02" });
  await addSplit({ transaction_id: split, budget_category_id: categoryId, amount: 5 });
  await addSplit({ transaction_id: split, budget_category_id: otherCategoryId, amount: 5 });
  await addTransaction({ account_id: accountId, name: "income", is_income: 1, amount: -10 });
  await addTransaction({ account_id: accountId, name: "transfer", untracked: 1 });
  await addTransaction({ account_id: accountId, name: "assigned", budget_category_id: categoryId });
  await addTransaction({ account_id: accountId, name: "deleted", deleted_at: "2026-03-03T00:00:00.000Z" });
  // One part is a split too: its category is in the part.
  const onePart = await addTransaction({ account_id: accountId, name: "one part", date: "2026-03-04" });
  await addSplit({ transaction_id: onePart, budget_category_id: categoryId, amount: 10 });
  assert.deepEqual((await Transaction.unassigned()).map((t) => t.id), [plain]);
  assert.equal(await Transaction.unassignedCount(), 1);
});

test("lists run newest date first, then the later-stored row first", async () => {
  const a = await addTransaction({ account_id: accountId, date: "2026-03-01" });
  const b = await addTransaction({ account_id: accountId, date: "2026-03-05" });
  const c = await addTransaction({ account_id: accountId, date: "2026-03-01" });
  const other = await addAccount({ plaid_item_id: 1, plaid_account_id: "acc-2" });
  await addTransaction({ account_id: other, date: "2026-03-09" });
  assert.deepEqual((await Transaction.forAccount(accountId)).map((t) => t.id), [b, c, a]);
  assert.equal((await Transaction.all()).length, 4);
});

test("forBudgetCategory lists a transaction split twice into one category once", async () => {
  const twice = await addTransaction({ account_id: accountId, name: "twice", date: "2026-03-03", amount: 30 });
  await addSplit({ transaction_id: twice, budget_category_id: categoryId, amount: 10 });
  await addSplit({ transaction_id: twice, budget_category_id: categoryId, amount: 20 });
  const direct = await addTransaction({ account_id: accountId, name: "direct", date: "2026-03-04", budget_category_id: categoryId });
  // Direct and split into the same category: still once.
  const both = await addTransaction({ account_id: accountId, name: "both", date: "2026-03-02", budget_category_id: categoryId });
  await addSplit({ transaction_id: both, budget_category_id: categoryId, amount: 1 });
  const elsewhere = await addTransaction({ account_id: accountId, name: "elsewhere", budget_category_id: otherCategoryId });
  await addSplit({ transaction_id: elsewhere, budget_category_id: otherCategoryId, amount: 10 });
  const deleted = await addTransaction({ account_id: accountId, budget_category_id: categoryId, deleted_at: "x" });
  await addSplit({ transaction_id: deleted, budget_category_id: categoryId, amount: 10 });
  // Split elsewhere after it was assigned here: it counts only through its parts.
  const moved = await addTransaction({ account_id: accountId, name: "moved", budget_category_id: categoryId });
  await addSplit({ transaction_id: moved, budget_category_id: otherCategoryId, amount: 10 });

  assert.deepEqual((await Transaction.forBudgetCategory(categoryId)).map((t) => t.name), ["direct", "twice", "both"]);
  assert.deepEqual((await Transaction.forBudgetCategory(otherCategoryId)).map((t) => t.name), ["moved", "elsewhere"]);
});

test("deduplicateByNaturalKey keeps the earliest live bank twin and touches nothing else", async () => {
  const twin = { account_id: accountId, date: "2026-03-07", amount: 42, name: "STORE" };
  const first = await addTransaction({ ...twin, plaid_transaction_id: "pending-1", pending: 1 });
  await addTransaction({ ...twin, plaid_transaction_id: "settled-1" });
  const manual = await addTransaction({ ...twin });
  const deleted = await addTransaction({ ...twin, plaid_transaction_id: "old", deleted_at: "x" });
  const noName1 = await addTransaction({ ...twin, name: null, plaid_transaction_id: "n1" });
  await addTransaction({ ...twin, name: null, plaid_transaction_id: "n2" });
  const otherDay = await addTransaction({ ...twin, date: "2026-03-08", plaid_transaction_id: "d2" });

  await Transaction.deduplicateByNaturalKey();
  const left = (await rows("SELECT id FROM transactions ORDER BY id")).map((r) => r.id);
  assert.deepEqual(left, [first, manual, deleted, noName1, otherDay]);
});

test("bulkAssign sets the category on the listed rows only", async () => {
  const a = await addTransaction({ account_id: accountId });
  const b = await addTransaction({ account_id: accountId });
  const c = await addTransaction({ account_id: accountId });
  await Transaction.bulkAssign([a, c], categoryId);
  await Transaction.bulkAssign([], otherCategoryId);
  const stored = await rows("SELECT id, budget_category_id FROM transactions ORDER BY id");
  assert.deepEqual(stored, [
    { id: a, budget_category_id: categoryId },
    { id: b, budget_category_id: null },
    { id: c, budget_category_id: categoryId },
  ]);
});

test("splits of a transaction carry their category and leave out a deleted category", async () => {
  const tx = await addTransaction({ account_id: accountId, amount: 30 });
  await sql("UPDATE budget_categories SET emoji = '🍎' WHERE id = ?", [categoryId]);
  const split = await TransactionSplit.create({ transaction_id: tx, budget_category_id: categoryId, amount: 20 });
  assert.equal(split.amount, 20);
  await TransactionSplit.create({ transaction_id: tx, budget_category_id: otherCategoryId, amount: 10 });
  const orphan = await TransactionSplit.create({ transaction_id: tx, budget_category_id: 9999, amount: 1 });
  assert.ok(orphan.id);

  const parts = await TransactionSplit.forTransaction(tx);
  assert.deepEqual(
    parts.map((p) => [p.budget_category_id, p.amount, p.category_name, p.category_emoji]),
    [[categoryId, 20, "Food", "🍎"], [otherCategoryId, 10, "Fun", null]],
  );

  await TransactionSplit.destroyForTransaction(tx);
  assert.equal(await TransactionSplit.count(), 0);
});
