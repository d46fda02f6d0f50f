// The accounts screen's markup, the disconnect question, the backfill modal
// and the cost-confirmation formatting.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { accountRow, index } from "/js/mvc/views/accounts/index.js";
import { disconnectMessage, groupByItem } from "/js/mvc/controllers/accounts_controller.js";
import { oneYearAgo, syncFromDateModal } from "/js/mvc/views/accounts/sync_from_date_modal.js";
import { errorBox, link } from "/js/mvc/views/banks/link.js";
import { capabilityLabel, formatCents } from "/js/capability_confirm.js";

const EVIL = `<img src=x onerror="alert(1)">`;

describe("connected accounts view", () => {
  const bank = { id: 2, institution_name: "First Bank", proxy_external_id: "ext-1", cursor: "c-1" };
  const cash = { id: 1, institution_name: "Cash", proxy_external_id: null, cursor: null };

  test("no bank item: empty state and two connect links, no sync buttons", () => {
    const html = index([], new Map());
    assert.match(html, /No banks connected yet/);
    assert.equal(html.match(/data-navigate="\/banks\/link"/g).length, 2);
    assert.doesNotMatch(html, /plaid-sync/);
  });

  test("the sync control lists only items the service knows, in order, escaped into the attribute", () => {
    const html = index([cash, bank], new Map());
    const [, value] = /data-plaid-sync-items-value="([^"]*)"/.exec(html);
    assert.deepEqual(JSON.parse(value.replace(/&quot;/g, '"')), [{ proxy_external_id: "ext-1", cursor: "c-1" }]);
    assert.match(html, /click->plaid-sync#sync">Sync All</);
    assert.match(html, /click->plaid-sync#openSyncFromDate">Sync from Date</);
    assert.doesNotMatch(index([cash], new Map()), /plaid-sync/, "the cash item alone syncs nothing");
  });

  test("an item without accounts says so; names from the bank are text", () => {
    const html = index([{ ...bank, institution_name: EVIL }], new Map([[2, [{ name: EVIL, account_type: "x", subtype: null, current_balance: 1 }]]]));
    assert.doesNotMatch(html, /<img/);
    assert.match(html, /data-institution="&lt;img src=x onerror=&quot;alert\(1\)&quot;&gt;"/);
    assert.match(index([bank], new Map()), /No accounts\./);
    assert.match(html, /data-disconnect-item data-item-id="2"/);
  });

  test("an available line only when it is known and differs; a missing balance reads zero", () => {
    const cases = [
      [{ current_balance: 10, available_balance: 8 }, "$8.00 available"],
      [{ current_balance: 10, available_balance: 10 }, null],
      [{ current_balance: 10, available_balance: null }, null],
      [{ current_balance: null, available_balance: null }, null],
    ];
    for (const [balances, line] of cases) {
      const html = accountRow({ name: "Checking", account_type: "depository", subtype: "checking", ...balances });
      if (line) assert.match(html, new RegExp(line.replace("$", "\\$")));
      else assert.doesNotMatch(html, /available/);
    }
    assert.match(accountRow({ name: "A" }), />\$0\.00</);
    assert.match(accountRow({ name: "A", account_type: "depository", subtype: "checking" }), /depository · checking/);
  });

  test("accounts are grouped by their item, keeping their order", () => {
    const map = groupByItem([{ id: 1, plaid_item_id: 2 }, { id: 2, plaid_item_id: 1 }, { id: 3, plaid_item_id: 2 }]);
    assert.deepEqual([...map.entries()].map(([k, v]) => [k, v.map((a) => a.id)]), [[2, [1, 3]], [1, [2]]]);
  });
});

test("the disconnect question counts accounts and transactions, singular for one", () => {
  assert.equal(disconnectMessage("First Bank", 1, 1),
    'Disconnect First Bank?\n\nThis will permanently delete 1 account and 1 transaction.\n\nThis cannot be undone.');
  assert.match(disconnectMessage("B", 0, 0), /delete 0 accounts and 0 transactions\./);
  assert.match(disconnectMessage("B", 2, 31), /delete 2 accounts and 31 transactions\./);
});

test("the backfill modal defaults to the UTC date one year ago", () => {
  assert.equal(oneYearAgo(new Date("2026-03-01T00:30:00Z")), "2025-03-01");
  assert.equal(oneYearAgo(new Date("2026-01-01T23:59:00-05:00")), "2025-01-02");
  const html = syncFromDateModal(new Date("2026-06-15T12:00:00Z"));
  assert.match(html, /id="sync-from-date-input" value="2025-06-15"/);
  assert.match(html, /id="sync-from-date-status" class="hidden /);
  assert.match(html, /Sync from Date/);
});

test("the bank-link status card and its error box, whose message is text", () => {
  assert.match(link(), /id="plaid-status-text"[^>]*>Opening bank connection…</);
  assert.equal(errorBox("Error saving data: ", "<b>x</b>").includes("<b>"), false);
});

describe("cost confirmation formatting", () => {
  test("cents", () => {
    for (const [cents, text] of [[0, "$0.00"], [5, "$0.0500"], [9, "$0.0900"], [0.5, "$0.0050"], [-20, "-$0.2000"], [123456, "$1,234.56"], [10, "$0.10"], [1234, "$12.34"]]) {
      assert.equal(formatCents(cents), text, String(cents));
    }
  });

  test("labels", () => {
    assert.equal(capabilityLabel("sync_transactions"), "Sync Transactions");
    assert.equal(capabilityLabel("get_transactions"), "Get Transactions");
    assert.equal(capabilityLabel("verify_income"), "Verify Income");
    assert.equal(capabilityLabel("get_usage_logs"), "Get Usage Logs");
    assert.equal(capabilityLabel("add_credits_iOS"), "Add Credits IOS");
  });

  test("both catalogue keys of the module hold the same bytes", () => {
    const root = new URL("../../../client/public/", import.meta.url);
    assert.ok(readFileSync(new URL("js/capability_confirm.js", root)).equals(readFileSync(new URL("assets/capability_confirm.js", root))));
  });
});
