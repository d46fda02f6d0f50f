// Removing transactions for good takes their split parts along, and nothing else.
import { test } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { addAccount, addBudget, addCategory, addGroup, addItem, addSplit, addTransaction, rows } from "../models/fixtures.js";

let gone;
let kept;
let categoryId;

// Two banks, each with a split transaction, a soft-deleted split one and a
// plain one; each bank's split transaction also has a later bank twin, split too.
async function seed() {
  await freshDb();
  categoryId = await addCategory({ budget_id: await addBudget(), category_group_id: await addGroup() });
  const bank = async (name, n) => {
    const itemId = await addItem({ institution_name: name });
    const accountId = await addAccount({ plaid_item_id: itemId, plaid_account_id: `acc-${n}` });
    const twin = { account_id: accountId, name: "STORE", amount: 30, date: "2026-03-07" };
    const split = await addTransaction({ ...twin, plaid_transaction_id: `split-${n}` });
    const deleted = await addTransaction({ account_id: accountId, amount: 20, deleted_at: "x" });
    const plain = await addTransaction({ account_id: accountId });
    const later = await addTransaction({ ...twin, plaid_transaction_id: `twin-${n}` });
    for (const tx of [split, deleted, later]) {
      await addSplit({ transaction_id: tx, budget_category_id: categoryId, amount: 10 });
      await addSplit({ transaction_id: tx, budget_category_id: categoryId, amount: 10 });
    }
    return { itemId, accountId, split, deleted, plain, later };
  };
  gone = await bank("First Bank", 1);
  kept = await bank("Second Bank", 2);
}

const looseParts = async () =>
  (await rows("SELECT s.id FROM transaction_splits s LEFT JOIN transactions t ON t.id = s.transaction_id WHERE t.id IS NULL"))
    .map((r) => r.id);
const partsOf = async () =>
  (await rows("SELECT transaction_id AS id, COUNT(*) AS n FROM transaction_splits GROUP BY transaction_id ORDER BY transaction_id"))
    .map((r) => [r.id, r.n]);
const ids = async (table) => (await rows(`SELECT id FROM ${table} ORDER BY id`)).map((r) => r.id);

test("each way of removing transactions leaves no split part without its transaction", async (t) => {
  const routes = [
    ["disconnecting a bank", () => PlaidItem.disconnect(gone.itemId, [gone.accountId]),
      () => [kept.split, kept.deleted, kept.later]],
    ["dropping bank twins", () => Transaction.deduplicateByNaturalKey(),
      () => [gone.split, gone.deleted, kept.split, kept.deleted]],
  ];
  for (const [name, remove, splitLeft] of routes) {
    await t.test(name, async () => {
      await seed();
      await remove();
      assert.deepEqual(await looseParts(), []);
      // The transactions that stay keep every part.
      assert.deepEqual(await partsOf(), splitLeft().map((id) => [id, 2]));
    });
  }
});

test("a disconnect removes the bank's item, accounts and every transaction, and no other bank's", async () => {
  await seed();
  await PlaidItem.disconnect(gone.itemId, [gone.accountId]);
  assert.deepEqual(await ids("plaid_items"), [kept.itemId]);
  assert.deepEqual(await ids("accounts"), [kept.accountId]);
  assert.deepEqual(await ids("transactions"), [kept.split, kept.deleted, kept.plain, kept.later]);
  // A bank without accounts goes alone.
  const empty = await addItem({ institution_name: "Empty Bank" });
  await PlaidItem.disconnect(empty, []);
  assert.deepEqual(await ids("plaid_items"), [kept.itemId]);
  assert.deepEqual(await ids("transactions"), [kept.split, kept.deleted, kept.plain, kept.later]);
});

test("parts that an earlier removal left behind go with the next one", async () => {
  await seed();
  await rows("DELETE FROM transactions WHERE id = ?", [kept.later]);
  assert.equal((await looseParts()).length, 2);
  await PlaidItem.disconnect(gone.itemId, [gone.accountId]);
  assert.deepEqual(await looseParts(), []);
  assert.deepEqual(await partsOf(), [[kept.split, 2], [kept.deleted, 2]]);
});
