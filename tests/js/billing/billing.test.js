// The Billing screen's pure parts (amounts, usage rows, card label, failure texts,
// the page's markup) and the development service's card payments over real HTTP.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { MemoryStorage } from "../../support/globals.mjs";
import { createClient, ProxyError } from "quorvane-client";
import { startDevService } from "../../../tools/dev-service/service.js";
import {
  BETA_TEXT, paymentFailureText, pickSavedCard, savedCardLabel,
} from "/js/controllers/billing_controller.js";
import { amountCents } from "/js/money.js";
import { show, usageCardsHtml, usageRowsHtml } from "/js/mvc/views/billing/show.js";
import { PAYMENT_SCRIPT_URL } from "/js/service_config.js";

describe("the typed amount", () => {
  const cases = [
    ["12.345", 1235], ["10", 1000], ["0.01", 1], ["1.005", 101], ["19.99", 1999], ["0.29", 29], ["12,50", 1250], ["7.5 dollars", null], ["1e3", null],
    ["0.004", null], ["0", null], ["-5", null], ["", null], ["abc", null], [null, null], ["1e400", null], ["NaN", null],
  ];
  for (const [typed, cents] of cases) {
    test(`${JSON.stringify(typed)} is ${cents === null ? "refused" : `${cents} cents`}`, () => {
      assert.equal(amountCents(typed), cents);
    });
  }
});

describe("usage rows", () => {
  const record = {
    capability: "sync_transactions", provider: "plaid", raw_cost_cents: 5, markup_cents: 2.5,
    total_charged_cents: 7.5, status: "success", invoked_at: "2025-03-05T09:04:00.000Z",
  };

  test("an empty log reads the same in the table and the card list", () => {
    assert.equal(usageRowsHtml([]), '<tr><td colspan="7" class="px-4 py-6 text-center text-sm text-gray-500">No paid calls yet</td></tr>');
    assert.match(usageCardsHtml([]), />No paid calls yet</);
  });

  test("a record's fees in dollars to four places, a missing provider and date as dashes", () => {
    const html = usageRowsHtml([record, { ...record, provider: "", invoked_at: undefined }], "en-US");
    const cells = [...html.matchAll(/<td[^>]*>(.*?)<\/td>/g)].map((m) => m[1]);
    assert.deepEqual(cells.slice(0, 6), ["sync_transactions", "plaid", "$0.0500", "$0.0250", "$0.0750", "success"]);
    assert.match(cells[6], /^Mar 5, \d\d:04( [AP]M)?$/);
    assert.deepEqual([cells[8], cells[13]], ["—", "—"]);
    assert.equal((html.match(/border-t-2 border-black/g) ?? []).length, 2);
    const card = usageCardsHtml([record], "en-US");
    assert.match(card, /plaid · \$0\.0500 \+ \$0\.0250 <span class="text-green-600 font-bold">success<\/span>/);
  });

  test("only \"success\" is green; service texts are escaped in both forms", () => {
    const hostile = { ...record, capability: "<img src=x onerror=alert(1)>", provider: '"><script>', status: "<b>failed</b>", invoked_at: "not a date" };
    for (const html of [usageRowsHtml([hostile]), usageCardsHtml([hostile])]) {
      assert.ok(!/<img|<script|<b>/.test(html), html);
      assert.match(html, /&lt;img src=x onerror=alert\(1\)&gt;/);
      assert.match(html, /text-red-600 font-bold">&lt;b&gt;failed&lt;\/b&gt;/);
      assert.ok(!html.includes("Invalid Date"));
    }
  });
});

describe("the saved card", () => {
  test("the default card wins over the first; the brand is capitalised", () => {
    const methods = [
      { brand: "mastercard", last4: "4444", exp_month: 1, exp_year: 2031, is_default: false },
      { brand: "visa", last4: "1881", exp_month: 7, exp_year: 2032, is_default: true },
    ];
    assert.equal(savedCardLabel(pickSavedCard(methods)), "Visa •••• 1881  7/2032");
    assert.equal(pickSavedCard([{ ...methods[0] }]).last4, "4444", "no default: the first");
    assert.equal(pickSavedCard([]), null);
    assert.equal(pickSavedCard(undefined), null);
  });
});

test("payment failure texts", () => {
  const cases = [
    [new ProxyError("Not yet", 403, "beta_mode"), BETA_TEXT],
    [new Error("Card top-ups are in beta"), BETA_TEXT],
    [Object.assign(new Error("Your card was declined."), { code: "card_declined" }), "Payment failed: Your card was declined."],
    [new ProxyError("Insufficient balance", 402, "insufficient_balance"), "Payment failed: Insufficient balance"],
    ["refused by the shell", "Payment failed: refused by the shell"],
  ];
  for (const [err, text] of cases) assert.equal(paymentFailureText(err), text);
});

test("the page: every target inside the billing controller, placeholders first, payment sections hidden", () => {
  const html = show();
  assert.match(html, /^<div data-controller="billing">[\s\S]*<\/div>$/);
  const targets = [...html.matchAll(/data-billing-target="(\w+)"/g)].map((m) => m[1]);
  assert.deepEqual(targets.sort(), ["addAmount", "addStatus", "balance", "balanceNote", "devSection", "newCardSection",
    "savedCardLabel", "savedCardSection", "totalCalls", "totalSpent", "usageBody", "usageCards"]);
  for (const section of ["savedCardSection", "newCardSection", "devSection"]) {
    assert.match(html, new RegExp(`class="hidden" data-billing-target="${section}"`));
  }
  assert.match(html, /data-billing-target="balance">Loading…</);
  assert.match(html, /<input type="text" inputmode="decimal" autocomplete="off" placeholder="10.00"/);
  assert.match(html, /id="stripe-card-element"/);
  assert.match(html, />Pay &amp; Add Credits</);
  assert.match(html, /<form data-action="submit->billing#addCreditsDev"><button type="submit"[^>]*>Add Credits \(Dev\)</);
  for (const action of ["refresh", "showNewCardForm", "topUpSaved", "topUpNewCard"]) {
    assert.match(html, new RegExp(`data-action="billing#${action}"`));
  }
  assert.ok(!/<form[^>]*>[^]*addAmount[^]*<\/form>/.test(html), "the amount stays outside the form, so the browser never validates it");
  assert.equal(PAYMENT_SCRIPT_URL.startsWith("/"), true, "the card script comes from the built-in files");
});

describe("card payments in the development service", () => {
  let service;
  let plain;
  before(async () => {
    [service, plain] = await Promise.all([startDevService({ publishableKey: "pk_test_local" }), startDevService()]);
  });
  after(() => Promise.all([service.close(), plain.close()]));
  beforeEach(() => service.reset());

  let n = 0;
  function clientFor(srv, email = `card${++n}@example.com`) {
    const user = srv.createUser(email, "correct horse");
    const storage = new MemoryStorage();
    storage.setItem("qvx_token", srv.issueTokens(user).token);
    return { user, client: createClient({ baseUrl: srv.url, storage }) };
  }
  const intentId = (secret) => /^(pi_dev_[0-9a-f]+)_secret_/.exec(secret)[1];
  const refusal = (promise, status, code) =>
    assert.rejects(promise, (err) => err instanceof ProxyError && err.status === status && err.code === code);

  test("a payment intent is credited once, and leaves the card saved", async () => {
    const { user, client } = clientFor(service);
    assert.deepEqual(await client.invoke("get_payment_methods", {}),
      { has_saved_method: false, publishable_key: "pk_test_local", payment_methods: [], raw_cost_cents: 0, markup_cents: 0, total_charged_cents: 0 });
    const { client_secret } = await client.invoke("create_payment_intent", { amount_cents: 1235 });
    const id = intentId(client_secret);

    await refusal(client.invoke("add_credits", { amount_cents: 1300, payment_intent_id: id }), 422, "amount_mismatch");
    const other = clientFor(service).client;
    await refusal(other.invoke("add_credits", { amount_cents: 1235, payment_intent_id: id }), 404, "unknown_payment_intent");
    await refusal(client.invoke("add_credits", { amount_cents: 1235 }), 403, "payment_required");

    assert.equal((await client.invoke("add_credits", { amount_cents: 1235, payment_intent_id: id })).balance_dollars, 22.35);
    await refusal(client.invoke("add_credits", { amount_cents: 1235, payment_intent_id: id }), 409, "payment_already_credited");
    assert.equal(service.user(user.email).balance_cents, 2235);

    const methods = await client.invoke("get_payment_methods", {});
    assert.equal(methods.has_saved_method, true);
    assert.equal(methods.payment_methods[0].last4, "4242");
    assert.equal((await client.invoke("create_payment_intent_saved", { amount_cents: 500 })).balance_dollars, 27.35);
  });

  test("bad amounts and a saved-card charge without a card are refused", async () => {
    const { client } = clientFor(service);
    for (const amount_cents of [0, -5, 12.5, null, 1_000_001]) {
      await refusal(client.invoke("create_payment_intent", { amount_cents }), 422, "invalid_amount");
    }
    await refusal(client.invoke("create_payment_intent_saved", { amount_cents: 500 }), 422, "no_saved_method");
  });

  test("without a publishable key: no card section, card top-ups closed, developer credits work", async () => {
    const { client } = clientFor(plain);
    assert.equal((await client.invoke("get_payment_methods", {})).publishable_key, "");
    await refusal(client.invoke("create_payment_intent", { amount_cents: 500 }), 403, "beta_mode");
    assert.equal((await client.invoke("add_credits", { amount_cents: 500 })).balance_dollars, 15);
  });

  test("a scripted answer can be tied to one capability", async () => {
    const { client } = clientFor(service);
    service.script({ path: "/api/capability", capability: "get_usage_logs", status: 500, body: { error: "usage down" } });
    assert.equal((await client.invoke("get_balance", {})).balance_dollars, 10, "another capability passes the script by");
    await assert.rejects(client.invoke("get_usage_logs", { limit: 50 }), /usage down/);
    assert.equal((await client.invoke("get_usage_logs", { limit: 50 })).total_calls > 0, true, "used once");
  });
});
