// Cursor sync and date-range backfill on the real store, through the real
// service client, against the development service on loopback.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { rows, sql } from "../models/fixtures.js";
import { startDevService } from "../../../tools/dev-service/service.js";
import { createClient } from "/js/proxy_client.js";
import { storePlaidConnection } from "/js/plaid_store.js";
import { backfillBankItems, bankItemsToCall, STUCK_CURSOR_MESSAGE, syncBankItems, transactionAttrs } from "/js/plaid_sync.js";

let service;
let user;
before(async () => {
  service = await startDevService();
  user = service.createUser("sync@example.com", "correct horse", { balanceCents: 100000 });
});
after(() => service.close());

let client;
beforeEach(async () => {
  await freshDb();
  service.reset();
  localStorage.setItem("qvx_token", service.issueTokens(user).token);
  localStorage.setItem("qvx_refresh_token", "");
  client = createClient({ baseUrl: service.url });
});

// A bank linked as the link pages do it: exchange, accounts, store.
async function linkBank(name = "Fern Demo Bank") {
  const { external_id } = await client.invoke("exchange_token", { public_token: "public-test", institution_name: name });
  const { accounts } = await client.invoke("get_accounts", { external_id });
  await storePlaidConnection({ external_id, institution_name: name, accounts });
  service.reset();
  return external_id;
}

const capabilityCalls = () => service.requests.filter((r) => r.path === "/api/capability").map((r) => r.body);
const scripted = (capability, body) => service.script({ path: "/api/capability", capability, status: 200, body });
const bankTx = (id, extra = {}) => ({
  plaid_transaction_id: id, plaid_account_id: "acc-chk", amount: 12.5, date: "2026-01-10",
  name: "CORNER SHOP", merchant_name: "Corner Shop", pending: false, category: ["Shops", "Food"], ...extra,
});

async function seedLinkedItem(cursor = null) {
  await sql("INSERT INTO plaid_items (id, user_id, institution_name, proxy_external_id, item_id, access_token, cursor) VALUES (1, 1, 'B', 'ext-1', 'ext-1', 'proxy', ?)", [cursor]);
  await sql("INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name, current_balance) VALUES (1, 1, 'acc-chk', 'Checking', 0)");
}

describe("transaction rows from bank transactions", () => {
  test("category, merchant and pending map as stored", () => {
    const cases = [
      [{ category: ["Food and Drink", "Coffee"] }, { plaid_category: "Food and Drink, Coffee" }],
      [{ category: "Travel" }, { plaid_category: "Travel" }],
      [{ category: "" }, { plaid_category: null }],
      [{ category: undefined }, { plaid_category: null }],
      [{ merchant_name: "" }, { merchant_name: null }],
      [{ merchant_name: undefined }, { merchant_name: null }],
      [{ pending: true }, { pending: 1 }],
      [{ pending: "yes" }, { pending: 0 }],
    ];
    for (const [given, expected] of cases) {
      const attrs = transactionAttrs(bankTx("t", given), 7);
      for (const [k, v] of Object.entries(expected)) assert.equal(attrs[k], v, JSON.stringify(given));
    }
    assert.deepEqual(Object.keys(transactionAttrs(bankTx("t"), 7)),
      ["account_id", "amount", "date", "name", "merchant_name", "pending", "plaid_category"]);
  });
});

describe("sync", () => {
  test("a first sync starts without a cursor, stores the transactions, the cursor and the balances", async () => {
    const externalId = await linkBank();
    await sql("UPDATE accounts SET current_balance = 0, available_balance = 0");
    await syncBankItems(client, [{ proxy_external_id: externalId, cursor: "ignored" }]);

    const [first, second] = capabilityCalls();
    assert.deepEqual(first, { capability: "sync_transactions", payload: { external_id: externalId } });
    assert.deepEqual(second, { capability: "get_accounts", payload: { external_id: externalId } });
    const [item] = await rows("SELECT cursor FROM plaid_items");
    assert.equal(item.cursor, `cursor-${externalId}`);
    const [{ n }] = await rows("SELECT COUNT(*) AS n FROM transactions WHERE plaid_transaction_id IS NOT NULL AND budget_category_id IS NULL AND is_income = 0");
    assert.equal(n, 20);
    assert.deepEqual(await rows("SELECT current_balance, available_balance FROM accounts ORDER BY name"),
      [{ current_balance: 1523.4, available_balance: 1498.4 }, { current_balance: 8200, available_balance: 8200 }]);

    // The next sync resumes from the stored cursor and finds nothing new.
    service.reset();
    await syncBankItems(client, [{ proxy_external_id: externalId }]);
    assert.equal(capabilityCalls()[0].payload.cursor, `cursor-${externalId}`);
    assert.equal((await rows("SELECT id FROM transactions")).length, 20);
  });

  test("pages follow has_more; modified keeps the user's marks; removed soft-deletes; unknown accounts are skipped", async () => {
    await seedLinkedItem("c-0");
    await sql("INSERT INTO transactions (id, account_id, amount, date, name, plaid_transaction_id, budget_category_id, is_income, notes, original_date) VALUES (5, 1, 3, '2026-01-02', 'OLD', 't-mod', 9, 1, 'mine', '2026-01-01')");
    await sql("INSERT INTO transactions (id, account_id, amount, date, name, plaid_transaction_id, deleted_at) VALUES (6, 1, 3, '2026-01-02', 'GONE', 't-del', '2026-01-03T00:00:00.000Z')");
    await sql("INSERT INTO transactions (id, account_id, amount, date, name, plaid_transaction_id) VALUES (7, 1, 3, '2026-01-02', 'DROP', 't-rm')");

    scripted("sync_transactions", { added: [bankTx("t-new"), bankTx("t-other", { plaid_account_id: "acc-unknown" })], next_cursor: "c-1", has_more: true });
    scripted("get_accounts", { accounts: [{ plaid_account_id: "acc-chk", current_balance: 50, available_balance: 40 }, { plaid_account_id: "acc-unknown", current_balance: 1, available_balance: 1 }] });
    scripted("sync_transactions", {
      modified: [bankTx("t-mod", { date: "2026-01-05", amount: 4 }), bankTx("t-del", { name: "BACK" })],
      removed: [{ plaid_transaction_id: "t-rm" }, { plaid_transaction_id: "never-seen" }],
      next_cursor: "", has_more: false,
    });
    scripted("get_accounts", {});

    const progress = [];
    await syncBankItems(client, [{ proxy_external_id: "ext-1" }], { onMorePages: () => progress.push("more") });

    assert.deepEqual(capabilityCalls().map((c) => [c.capability, c.payload.cursor]),
      [["sync_transactions", "c-0"], ["get_accounts", undefined], ["sync_transactions", "c-1"], ["get_accounts", undefined]]);
    assert.deepEqual(progress, ["more"]);
    assert.equal((await rows("SELECT cursor FROM plaid_items"))[0].cursor, "c-1", "an empty next cursor keeps the stored one");
    assert.deepEqual(await rows("SELECT plaid_transaction_id FROM transactions WHERE plaid_transaction_id = 't-other'"), []);
    assert.equal((await rows("SELECT COUNT(*) AS n FROM accounts"))[0].n, 1, "a balance of an unknown account creates nothing");
    assert.deepEqual(await rows("SELECT current_balance, available_balance FROM accounts"), [{ current_balance: 50, available_balance: 40 }]);

    const [mod] = await rows("SELECT * FROM transactions WHERE id = 5");
    assert.deepEqual([mod.date, mod.original_date, mod.amount, mod.budget_category_id, mod.is_income, mod.notes],
      ["2026-01-05", "2026-01-01", 4, 9, 1, "mine"]);
    const [back] = await rows("SELECT name, deleted_at FROM transactions WHERE id = 6");
    assert.deepEqual(back, { name: "BACK", deleted_at: "2026-01-03T00:00:00.000Z" }, "a soft-deleted one stays deleted");
    assert.ok((await rows("SELECT deleted_at FROM transactions WHERE id = 7"))[0].deleted_at);
    const [added] = await rows("SELECT * FROM transactions WHERE plaid_transaction_id = 't-new'");
    assert.deepEqual([added.account_id, added.merchant_name, added.plaid_category, added.pending, added.is_income, added.untracked, added.budget_category_id],
      [1, "Corner Shop", "Shops, Food", 0, 0, 0, null]);
  });

  test("an item no longer stored is passed over without a call; a failure keeps the pages before it", async () => {
    await seedLinkedItem();
    scripted("sync_transactions", { added: [bankTx("t-1")], next_cursor: "c-1", has_more: true });
    scripted("get_accounts", { accounts: [] });
    service.script({ path: "/api/capability", capability: "sync_transactions", status: 500, body: { error: "upstream down", code: "provider_error" } });

    await assert.rejects(
      syncBankItems(client, [{ proxy_external_id: "gone" }, { proxy_external_id: "ext-1" }]),
      (err) => err.status === 500 && err.message === "upstream down",
    );
    assert.ok(capabilityCalls().every((c) => c.payload.external_id === "ext-1"));
    assert.equal((await rows("SELECT cursor FROM plaid_items"))[0].cursor, "c-1");
    assert.equal((await rows("SELECT COUNT(*) AS n FROM transactions"))[0].n, 1);
  });

  test("a page that promises more without a new cursor is paid for once, kept, and stops with a message", async () => {
    for (const nextCursor of [undefined, "", "c-0"]) {
      await freshDb();
      await seedLinkedItem("c-0");
      service.reset();
      scripted("sync_transactions", { added: [bankTx("t-1")], removed: [], next_cursor: nextCursor, has_more: true });
      service.script({ path: "/api/capability", capability: "sync_transactions", times: 5, status: 200, body: { next_cursor: nextCursor, has_more: true } });

      await assert.rejects(syncBankItems(client, [{ proxy_external_id: "ext-1" }]), { message: STUCK_CURSOR_MESSAGE });
      assert.deepEqual(capabilityCalls().map((c) => c.capability), ["sync_transactions"], String(nextCursor));
      assert.equal((await rows("SELECT cursor FROM plaid_items"))[0].cursor, "c-0");
      assert.deepEqual(await rows("SELECT plaid_transaction_id FROM transactions"), [{ plaid_transaction_id: "t-1" }]);
    }
  });

  test("a long page keeps every rule: page order, the last report of an id wins, deleted stays deleted", async () => {
    await seedLinkedItem();
    await sql("INSERT INTO transactions (id, account_id, amount, date, name, plaid_transaction_id, budget_category_id, deleted_at) VALUES (1, 1, 3, '2026-01-02', 'OLD', 't-5', 4, '2026-01-03T00:00:00.000Z')");
    const added = Array.from({ length: 1203 }, (_, i) => bankTx(`t-${i}`, { amount: i, name: `SHOP ${i}` }));
    scripted("sync_transactions", {
      added,
      modified: [bankTx("t-7", { name: "LATER" }), bankTx("t-5", { name: "BACK" })],
      removed: Array.from({ length: 6001 }, (_, i) => ({ plaid_transaction_id: `t-${i + 1200}` })),
      next_cursor: "c-1", has_more: false,
    });
    scripted("get_accounts", { accounts: [] });
    await syncBankItems(client, [{ proxy_external_id: "ext-1" }]);

    const stored = await rows("SELECT id, plaid_transaction_id AS p, amount, name, budget_category_id AS cat, deleted_at IS NOT NULL AS gone FROM transactions ORDER BY id");
    assert.equal(stored.length, 1203);
    assert.deepEqual(stored[0], { id: 1, p: "t-5", amount: 12.5, name: "BACK", cat: 4, gone: 1 });
    const live = stored.slice(1);
    assert.deepEqual(live.map((r) => r.p), added.map((t) => t.plaid_transaction_id).filter((p) => p !== "t-5"), "new rows take ids in page order");
    assert.equal(live.find((r) => r.p === "t-7").name, "LATER");
    assert.deepEqual(live.filter((r) => r.gone).map((r) => r.p), ["t-1200", "t-1201", "t-1202"]);
    assert.equal((await rows("SELECT cursor FROM plaid_items"))[0].cursor, "c-1");
  });

  test("lack of credit rejects with status 402", async () => {
    const externalId = await linkBank();
    service.setBalance("sync@example.com", 0);
    await assert.rejects(syncBankItems(client, [{ proxy_external_id: externalId }]), (err) => err.status === 402 && err.code === "insufficient_balance");
    service.setBalance("sync@example.com", 100000);
  });
});

describe("cost quotes", () => {
  test("a quote refused for a lapsed token refreshes once through the shared exchange and asks again", async () => {
    const pair = service.issueTokens(user, { ttlSeconds: -60 });
    localStorage.setItem("qvx_token", pair.token);
    localStorage.setItem("qvx_refresh_token", pair.refresh_token);
    service.script({ method: "GET", path: "/api/capability/quote", status: 401, body: { error: "Token expired" } });
    const quotes = await Promise.all([client.quote("sync_transactions"), client.quote("get_accounts")]);
    assert.deepEqual(quotes.map((q) => q.total_charged_cents), [7, 2]);
    const paths = service.requests.map((r) => r.path.split("?")[0]);
    assert.equal(paths.filter((p) => p === "/api/auth/refresh").length, 1);
    assert.notEqual(localStorage.getItem("qvx_token"), pair.token);

    // Refused again after the refresh: the failure stands, with no second refresh.
    service.reset();
    service.script({ method: "GET", path: "/api/capability/quote", status: 401, times: 2, body: { error: "Token expired" } });
    await assert.rejects(client.quote("sync_transactions"), { status: 401 });
    assert.equal(service.requests.filter((r) => r.path === "/api/auth/refresh").length, 1);
  });
});

describe("backfill", () => {
  test("pages through the range, reports progress, removes bank duplicates and leaves cursor and balances", async () => {
    const externalId = await linkBank();
    await sql("UPDATE accounts SET current_balance = 0");
    const start = new Date(Date.now() - 90 * 86400000).toISOString().slice(0, 10);
    const end = new Date().toISOString().slice(0, 10);
    const progress = [];
    await backfillBankItems(client, [{ proxy_external_id: externalId }], start, end, { onPage: (o, t) => progress.push(`${o}/${t}`) });

    const calls = capabilityCalls();
    assert.ok(calls.every((c) => c.capability === "get_transactions"));
    assert.deepEqual(calls[0].payload, { external_id: externalId, start_date: start, end_date: end, offset: 0 });
    assert.deepEqual(calls.map((c) => c.payload.offset), [0, 20]);
    assert.deepEqual(progress, ["20/31"]);
    assert.equal((await rows("SELECT COUNT(*) AS n FROM transactions"))[0].n, 31);
    assert.equal((await rows("SELECT cursor FROM plaid_items"))[0].cursor, null);
    assert.deepEqual((await rows("SELECT current_balance FROM accounts")).map((a) => a.current_balance), [0, 0]);
  });

  test("only stored items with a service id are called, once each, in order, by either run", async (t) => {
    // The cost confirmation counts bankItemsToCall; each run must call those and no others.
    const runs = [
      ["backfill", ["get_transactions"], (items) => backfillBankItems(client, items, "2025-01-01", "2026-12-31"),
        () => scripted("get_transactions", { transactions: [bankTx("t-1")], has_more: false, next_offset: 1, total_transactions: 1 })],
      ["sync", ["sync_transactions", "get_accounts"], (items) => syncBankItems(client, items), () => {
        scripted("sync_transactions", { added: [bankTx("t-1")], modified: [], removed: [], has_more: false, next_cursor: "c-1" });
        scripted("get_accounts", { accounts: [] });
      }],
    ];
    for (const [name, capabilities, run, script] of runs) {
      await t.test(name, async () => {
        await freshDb();
        service.reset();
        await seedLinkedItem();
        script();
        const items = [{ proxy_external_id: "gone" }, {}, { proxy_external_id: "" }, null, { proxy_external_id: "ext-1" }];
        assert.deepEqual((await bankItemsToCall(items)).map((item) => item.proxy_external_id), ["ext-1"]);
        await run(items);
        assert.deepEqual(capabilityCalls().map((c) => [c.capability, c.payload.external_id]), capabilities.map((c) => [c, "ext-1"]));
        assert.equal((await rows("SELECT COUNT(*) AS n FROM transactions"))[0].n, 1);
      });
    }
  });

  test("two bank transactions with the same account, date, amount and name end as the lower id", async () => {
    await seedLinkedItem();
    scripted("get_transactions", {
      transactions: [bankTx("d-1"), bankTx("d-2"), bankTx("d-3", { amount: 99 })], has_more: false, next_offset: 3, total_transactions: 3,
    });
    await backfillBankItems(client, [{ proxy_external_id: "ext-1" }], "2025-01-01", "2026-12-31");
    assert.deepEqual((await rows("SELECT plaid_transaction_id FROM transactions ORDER BY id")).map((r) => r.plaid_transaction_id), ["d-1", "d-3"]);
  });
});

describe("pages beyond what was agreed to", () => {
  // Two banks the service knows, each with one stored checking account.
  async function seedTwoBanks(held) {
    for (const [id, ext] of [[1, "ext-a"], [2, "ext-b"]]) {
      service.state().items[ext] = { user_id: user.id, institution_name: ext, demo_transactions: held };
      await sql("INSERT INTO plaid_items (id, user_id, institution_name, proxy_external_id, item_id, access_token) VALUES (?, 1, ?, ?, ?, 'proxy')", [id, ext, ext, ext]);
      await sql("INSERT INTO accounts (plaid_item_id, plaid_account_id, name) VALUES (?, ?, 'Checking')", [id, `${ext}-chk`]);
    }
  }
  const items = [{ proxy_external_id: "ext-a" }, { proxy_external_id: "ext-b" }];
  const calls = () => capabilityCalls().map((c) => [c.capability, c.payload.external_id, c.payload.offset ?? c.payload.cursor]);

  // The question for further pages comes after one page of every bank, and names the pages it lets through.
  const runs = [
    ["backfill", (confirmMore) => backfillBankItems(client, items, "2020-01-01", "2099-12-31", { confirmMore }), () => {},
      [["get_transactions", "ext-a", 0], ["get_transactions", "ext-b", 0]],
      [["get_transactions", "ext-a", 20], ["get_transactions", "ext-b", 20]],
      [["ext-a", 1], ["ext-b", 1]]],
    ["sync", (confirmMore) => syncBankItems(client, items, { confirmMore }), () => {
      scripted("sync_transactions", { added: [], next_cursor: "a-1", has_more: true });
      scripted("sync_transactions", { added: [], next_cursor: "b-1", has_more: false });
      scripted("sync_transactions", { added: [], next_cursor: "a-2", has_more: false });
    },
      [["sync_transactions", "ext-a", undefined], ["get_accounts", "ext-a", undefined], ["sync_transactions", "ext-b", undefined], ["get_accounts", "ext-b", undefined]],
      [["sync_transactions", "ext-a", "a-1"], ["get_accounts", "ext-a", undefined]],
      [["ext-a", 1]]],
  ];
  for (const [name, run, script, first, rest, asked] of runs) {
    for (const agree of [true, false]) {
      test(`${name}: ${agree ? "agreed, it fetches exactly the pages asked about" : "cancelled, it keeps the first pages and calls no more"}`, async () => {
        await seedTwoBanks(36);
        script();
        const questions = [];
        const done = await run(async (pending) => {
          questions.push({ callsSoFar: calls(), pending: pending.map((p) => [p.item.proxy_external_id, p.pages]) });
          return agree;
        });
        assert.deepEqual(questions, [{ callsSoFar: first, pending: asked }]);
        assert.equal(done, agree);
        assert.deepEqual(calls(), agree ? [...first, ...rest] : first);
        if (name === "backfill") {
          assert.equal((await rows("SELECT COUNT(*) AS n FROM transactions"))[0].n, agree ? 72 : 40);
        } else {
          assert.deepEqual((await rows("SELECT cursor FROM plaid_items ORDER BY id")).map((r) => r.cursor), [agree ? "a-2" : "a-1", "b-1"]);
        }
      });
    }
  }
});
