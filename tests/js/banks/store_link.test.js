// Storing a completed bank link: the bank item, its accounts, and finding
// accounts again by bank id or by natural key after a re-link.
import { beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { addItem, addAccount, addTransaction, rows } from "../models/fixtures.js";
import { storePlaidConnection } from "/js/plaid_store.js";

beforeEach(freshDb);

const account = (id, extra = {}) => ({
  plaid_account_id: id,
  name: "Everyday Checking",
  official_name: "Everyday Checking Plus",
  account_type: "depository",
  subtype: "checking",
  current_balance: 1523.4,
  available_balance: 1498.4,
  mask: "0000",
  ...extra,
});

const items = () => rows("SELECT id, institution_name, proxy_external_id, item_id, access_token, user_id, cursor FROM plaid_items ORDER BY id");
const accounts = () => rows("SELECT id, plaid_item_id, plaid_account_id, name, mask, current_balance FROM accounts ORDER BY id");

describe("storePlaidConnection", () => {
  test("a new link stores the item with the placeholder token and every field of its accounts", async () => {
    const item = await storePlaidConnection({
      external_id: "ext-1",
      institution_name: "Fern Demo Bank",
      accounts: [account("a-1"), account("a-2", { name: "Savings", subtype: "savings", mask: null, available_balance: null })],
    });
    assert.equal(item.proxy_external_id, "ext-1");
    assert.deepEqual(await items(), [{
      id: item.id, institution_name: "Fern Demo Bank", proxy_external_id: "ext-1", item_id: "ext-1",
      access_token: "proxy", user_id: 1, cursor: null,
    }]);
    const [first] = await rows("SELECT * FROM accounts WHERE plaid_account_id = 'a-1'");
    assert.deepEqual(
      { ...first, id: undefined, created_at: undefined, updated_at: undefined },
      { id: undefined, created_at: undefined, updated_at: undefined, plaid_item_id: item.id, plaid_account_id: "a-1",
        name: "Everyday Checking", official_name: "Everyday Checking Plus", account_type: "depository", subtype: "checking",
        current_balance: 1523.4, available_balance: 1498.4, mask: "0000" },
    );
    assert.equal((await accounts()).length, 2);
  });

  test("missing or empty institution name is stored as \"Unknown\"; missing accounts store the item alone", async () => {
    for (const [externalId, name] of [["x-1", undefined], ["x-2", ""], ["x-3", null]]) {
      const item = await storePlaidConnection({ external_id: externalId, institution_name: name });
      assert.equal(item.institution_name, "Unknown");
    }
    assert.equal((await accounts()).length, 0);
  });

  test("storing the same link again updates the item and its accounts in place", async () => {
    const first = await storePlaidConnection({ external_id: "ext-1", institution_name: "Old Name", accounts: [account("a-1")] });
    await rows("UPDATE plaid_items SET cursor = 'c-9' WHERE id = ?", [first.id]);
    const again = await storePlaidConnection({
      external_id: "ext-1", institution_name: "New Name", accounts: [account("a-1", { current_balance: 10 })],
    });
    assert.equal(again.id, first.id);
    assert.deepEqual((await items()).map((i) => [i.institution_name, i.cursor]), [["New Name", "c-9"]]);
    assert.deepEqual((await accounts()).map((a) => a.current_balance), [10]);
  });

  test("a re-link through a new item takes over the earlier accounts by natural key, keeping their transactions", async () => {
    const old = await storePlaidConnection({
      external_id: "ext-old", institution_name: "Fern Demo Bank",
      accounts: [account("old-chk"), account("old-sav", { subtype: "savings", mask: "1111" })],
    });
    const [chk] = await rows("SELECT id FROM accounts WHERE plaid_account_id = 'old-chk'");
    await addTransaction({ account_id: chk.id, name: "Coffee" });

    const fresh = await storePlaidConnection({
      external_id: "ext-new", institution_name: "Fern Demo Bank",
      accounts: [account("new-chk"), account("new-sav", { subtype: "savings", mask: "1111" })],
    });
    const after = await accounts();
    assert.equal(after.length, 2, "no row added");
    assert.deepEqual(after.map((a) => [a.plaid_account_id, a.plaid_item_id]), [["new-chk", fresh.id], ["new-sav", fresh.id]]);
    assert.equal(after[0].id, chk.id);
    assert.deepEqual(await rows("SELECT account_id FROM transactions"), [{ account_id: chk.id }]);
    assert.equal((await items()).length, 2, "the earlier item stays, without accounts");
    assert.ok((await items()).some((i) => i.id === old.id));
  });

  test("natural-key matching needs all four parts", async () => {
    const cases = [
      // [what the earlier account has, what the new link says, institution of the new link, matched?]
      [{ mask: null }, { mask: null }, "Fern Demo Bank", false],
      [{ subtype: null }, { subtype: null }, "Fern Demo Bank", false],
      [{}, {}, undefined, false],
      [{}, {}, "Other Bank", false],
      [{}, { mask: "9999" }, "Fern Demo Bank", false],
      [{}, {}, "Fern Demo Bank", true],
    ];
    for (const [earlier, given, institution, matched] of cases) {
      await freshDb();
      const itemId = await addItem({ institution_name: "Fern Demo Bank", proxy_external_id: "e-old" });
      const oldId = await addAccount({ plaid_item_id: itemId, plaid_account_id: "old", mask: "0000", ...earlier });
      await storePlaidConnection({ external_id: "e-new", institution_name: institution, accounts: [account("new", given)] });
      const [row] = await rows("SELECT id FROM accounts WHERE plaid_account_id = 'new'");
      assert.equal(row.id === oldId, matched, JSON.stringify({ earlier, given, institution }));
      assert.equal((await accounts()).length, matched ? 1 : 2);
    }
  });

  test("two accounts of one result sharing the natural key keep a row each", async () => {
    await storePlaidConnection({ external_id: "ext-1", institution_name: "Twin Bank", accounts: [account("t-1"), account("t-2")] });
    assert.deepEqual((await accounts()).map((a) => a.plaid_account_id), ["t-1", "t-2"]);

    // Re-linked: both earlier rows are taken over, one each, none overwritten.
    await storePlaidConnection({ external_id: "ext-2", institution_name: "Twin Bank", accounts: [account("t-3"), account("t-4")] });
    assert.deepEqual((await accounts()).map((a) => a.plaid_account_id).sort(), ["t-3", "t-4"]);
  });

  test("a failing statement rejects and keeps what was written before it", async () => {
    await assert.rejects(
      storePlaidConnection({ external_id: "ext-1", institution_name: "B", accounts: [account("a-1"), account(undefined), account("a-3")] }),
      /NOT NULL/,
    );
    assert.equal((await items()).length, 1);
    assert.deepEqual((await accounts()).map((a) => a.plaid_account_id), ["a-1"]);
  });
});
