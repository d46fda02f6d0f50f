import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { Account } from "/js/mvc/models/account.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { MerchantRule } from "/js/mvc/models/merchant_rule.js";
import { addAccount, addBudget, addCategory, addGroup, addItem, rows, sql } from "./fixtures.js";

// Counts the writes that reach the store through a model.
function countingWrites(Model) {
  const writes = [];
  class Counted extends Model {
    static async run(text, bind) {
      writes.push(text);
      return super.run(text, bind);
    }
  }
  return { Counted, writes };
}

beforeEach(async () => {
  await freshDb();
});

test("the first cash entry creates the cash item and account, the second writes nothing", async () => {
  const { Counted, writes } = countingWrites(Account);
  const cash = await Counted.findOrCreateCash();
  assert.equal(writes.length, 2);
  assert.equal(cash.plaid_account_id, "cash");
  assert.equal(cash.institution_name, "Cash");
  assert.equal(cash.account_type, "cash");
  assert.equal(cash.subtype, "manual");
  assert.equal(cash.current_balance, 0);

  const [item] = await rows("SELECT * FROM plaid_items");
  assert.equal(cash.plaid_item_id, item.id);
  assert.equal(item.institution_id, "cash");
  assert.equal(item.item_id, "cash");
  assert.equal(item.access_token, "cash");
  assert.equal(item.proxy_external_id, null);
  assert.match(item.created_at, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);

  writes.length = 0;
  const again = await Counted.findOrCreateCash();
  assert.deepEqual(writes, []);
  assert.equal(again.id, cash.id);
  assert.equal(again.institution_name, undefined);
  assert.equal((await rows("SELECT COUNT(*) AS n FROM accounts"))[0].n, 1);
});

test("a cash item left without its account is reused", async () => {
  await addItem({ institution_name: "First Bank" });
  const cashItem = await addItem({ institution_name: "Cash", institution_id: "cash", item_id: "cash", access_token: "cash" });
  const { Counted, writes } = countingWrites(Account);
  const cash = await Counted.findOrCreateCash();
  assert.equal(cash.plaid_item_id, cashItem);
  assert.equal(writes.length, 1);
  assert.equal((await rows("SELECT COUNT(*) AS n FROM plaid_items"))[0].n, 2);
});

test("findByNaturalKey matches on all four parts and a NULL part matches nothing", async () => {
  const item = await addItem({ institution_name: "First Bank" });
  const withMask = await addAccount({ plaid_item_id: item, plaid_account_id: "a1", mask: "1234", account_type: "depository", subtype: "checking" });
  await addAccount({ plaid_item_id: item, plaid_account_id: "a2", mask: null, account_type: "credit", subtype: null });

  assert.equal((await Account.findByNaturalKey("First Bank", "1234", "depository", "checking")).id, withMask);
  const misses = [
    ["First Bank", null, "credit", null],
    ["First Bank", null, "depository", "checking"],
    ["First Bank", "1234", null, "checking"],
    ["First Bank", "1234", "depository", null],
    ["Other Bank", "1234", "depository", "checking"],
    [null, "1234", "depository", "checking"],
    ["First Bank", "1234", "depository", undefined],
  ];
  for (const key of misses) assert.equal(await Account.findByNaturalKey(...key), null, JSON.stringify(key));
});

test("accounts list and read with their bank's name; the bank-id lookup reads account columns only", async () => {
  const zeta = await addItem({ institution_name: "Zeta" });
  const alpha = await addItem({ institution_name: "Alpha" });
  await addAccount({ plaid_item_id: zeta, plaid_account_id: "z1", name: "A" });
  await addAccount({ plaid_item_id: alpha, plaid_account_id: "a2", name: "Savings" });
  await addAccount({ plaid_item_id: alpha, plaid_account_id: "a1", name: "Checking" });
  await addAccount({ plaid_item_id: 999, plaid_account_id: "orphan", name: "Lost" });

  const all = await Account.all();
  assert.deepEqual(all.map((a) => [a.institution_name, a.name]), [["Alpha", "Checking"], ["Alpha", "Savings"], ["Zeta", "A"]]);
  assert.equal((await Account.find(all[0].id)).institution_name, "Alpha");
  const byBank = await Account.findByPlaidAccountId("a1");
  assert.equal(byBank.name, "Checking");
  assert.equal("institution_name" in byBank, false);
  assert.equal(await Account.findByPlaidAccountId("nope"), null);
});

test("balances are replaced together, and an unknown bank account id changes nothing", async () => {
  const item = await addItem();
  await addAccount({ plaid_item_id: item, plaid_account_id: "a1", current_balance: 1, available_balance: 1 });
  await Account.updateBalanceByPlaidAccountId("a1", 250.75, 200);
  await Account.updateBalanceByPlaidAccountId("missing", 9, 9);
  const stored = await rows("SELECT plaid_account_id, current_balance, available_balance, updated_at FROM accounts");
  assert.equal(stored.length, 1);
  assert.deepEqual([stored[0].current_balance, stored[0].available_balance], [250.75, 200]);
  assert.match(stored[0].updated_at, /Z$/);
  assert.equal(await Account.totalBalance(), 250.75);
});

test("upsertByPlaidAccountId updates the known account and creates a new one", async () => {
  const item = await addItem();
  const attrs = { plaid_item_id: item, name: "Checking", official_name: "Plus Checking", account_type: "depository", subtype: "checking", current_balance: 5, available_balance: 4, mask: "0001" };
  const created = await Account.upsertByPlaidAccountId("a1", attrs);
  assert.equal(created.plaid_account_id, "a1");
  const updated = await Account.upsertByPlaidAccountId("a1", { ...attrs, name: "Main" });
  assert.equal(updated.id, created.id);
  assert.equal(updated.name, "Main");
  assert.equal(await Account.count(), 1);
});

test("upsertByExternalId keeps item_id, access_token and cursor of a known item", async () => {
  const first = await PlaidItem.upsertByExternalId("ext-1", { institution_name: "First Bank", user_id: 1 });
  assert.deepEqual(
    [first.proxy_external_id, first.item_id, first.access_token, first.cursor],
    ["ext-1", "ext-1", "proxy", null],
  );
  await PlaidItem.update(first.id, { cursor: "cursor-7" });
  await sql("UPDATE plaid_items SET item_id = 'legacy-item', user_id = 5 WHERE id = ?", [first.id]);

  const again = await PlaidItem.upsertByExternalId("ext-1", { institution_name: "First Bank NA", user_id: 1 });
  assert.equal(again.id, first.id);
  assert.deepEqual(
    [again.institution_name, again.user_id, again.item_id, again.access_token, again.cursor],
    ["First Bank NA", 1, "legacy-item", "proxy", "cursor-7"],
  );
  assert.equal((await PlaidItem.findByExternalId("ext-1")).id, first.id);
  assert.equal(await PlaidItem.findByExternalId("ext-2"), null);
  assert.equal(await PlaidItem.count(), 1);
});

test("PlaidItem.all sorts by institution name and includes the cash item", async () => {
  await PlaidItem.upsertByExternalId("ext-z", { institution_name: "Zeta", user_id: 1 });
  await Account.findOrCreateCash();
  await PlaidItem.upsertByExternalId("ext-a", { institution_name: "Alpha", user_id: 1 });
  assert.deepEqual((await PlaidItem.all()).map((i) => i.institution_name), ["Alpha", "Cash", "Zeta"]);
});

test("merchant rules match by case-insensitive text, skip empty patterns, never as regular expressions", async () => {
  const group = await addGroup();
  const budget = await addBudget();
  const coffee = await addCategory({ budget_id: budget, category_group_id: group, name: "Coffee" });
  const rule = (pattern, categoryId = coffee) =>
    sql("INSERT INTO merchant_rules (user_id, budget_category_id, pattern) VALUES (1, ?, ?)", [categoryId, pattern]);
  await rule("");
  await rule(null);
  await rule("a.c");
  await rule("(unclosed");
  await rule("StarBeans");
  await rule("orphan", 999);

  const cases = [
    ["POS STARBEANS #12", "StarBeans"],
    ["abc", null], // "." is a plain character
    ["pay a.c store", "a.c"],
    ["x(unclosed", "(unclosed"],
    ["orphan shop", null], // its category is gone
    ["", null],
    [null, null],
  ];
  for (const [name, expected] of cases) {
    const match = await MerchantRule.matchForTransaction(name);
    assert.equal(match?.pattern ?? null, expected, String(name));
    if (match) assert.equal(match.category_name, "Coffee");
  }
  assert.deepEqual((await MerchantRule.all()).map((r) => r.pattern), [null, "", "(unclosed", "StarBeans", "a.c"]);
});
