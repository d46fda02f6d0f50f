// The Billing screen in headless Chromium against the development service on
// loopback: one service without a card provider (developer credits) and one with
// a publishable key, whose payment intents the built-in card script confirms.
import assert from "node:assert/strict";
import { after, beforeEach, describe, test } from "node:test";

import { admitServices, closeAll, withPage } from "../../support/browser.js";
import { serviceForFile } from "../../support/dev_service.js";

const KEY = "pk_test_fernpath_local";

const [{ service: dev }, { service: cards }] = await Promise.all([
  serviceForFile(), // no card provider
  serviceForFile({ publishableKey: KEY }), // card payments on
]);
admitServices(dev.url, cards.url);
after(closeAll);
beforeEach(() => {
  dev.reset();
  cards.reset();
});

let users = 0;
const newUser = (service) => service.createUser(`billing${++users}@example.com`, "correct horse");

// Signed in at `service` as `user`, then the app's own boot on "/billing".
async function openBilling({ context, page, url }, service, user) {
  const { token } = service.issueTokens(user);
  await context.addInitScript(([t, base, id]) => {
    localStorage.setItem("qvx_token", t);
    localStorage.setItem("qvx_base_url", base);
    localStorage.setItem("qvx_user", JSON.stringify({ id }));
  }, [token, service.url, user.id]);
  await page.goto(url("/billing"));
  await page.waitForSelector("[data-controller=billing]");
  // The whole load, card section included, not just the balance that shows first.
  await page.waitForFunction(() => {
    const screen = document.querySelector("[data-controller=billing]");
    return screen.querySelector("[data-billing-target=balance]").textContent !== "Loading…" && !screen.hasAttribute("aria-busy");
  });
}

const target = (page, name) => page.locator(`[data-billing-target=${name}]`);
const text = (page, name) => target(page, name).textContent();
const visible = (page, name) => target(page, name).isVisible();
const calls = (service, capability) =>
  service.requests.filter((r) => r.path === "/api/capability" && r.body?.capability === capability);
const waitStatus = (page, expected) =>
  page.waitForFunction((e) => document.querySelector("[data-billing-target=addStatus]").textContent === e, expected);
const statusIsError = (page) => target(page, "addStatus").evaluate((el) => el.classList.contains("text-red-600"));

async function fillCard(page, { number = "4242 4242 4242 4242", expiry = "12 / 34", cvc = "123" } = {}) {
  const field = (name) => page.locator(`#stripe-card-element [data-card-field=${name}]`);
  await field("cardnumber").fill(number);
  await field("exp-date").fill(expiry);
  await field("cvc").fill(cvc);
}

// Clicks a top-up button, checks the confirmation's amount and answers it.
async function confirmTopUp(page, button, { pay, answer = "confirm" }) {
  await page.click(button);
  const modal = page.locator("[data-capability-confirm]");
  await modal.waitFor();
  assert.equal(await modal.locator("[data-confirm-action=confirm]").textContent(), pay);
  await modal.locator(`[data-confirm-action=${answer}]`).click();
  await modal.waitFor({ state: "detached" });
}

describe("without a card provider", () => {
  test("shows balance, totals and the usage log, escaping the service's texts", async () => {
    const user = newUser(dev);
    dev.script({
      path: "/api/capability",
      capability: "get_usage_logs",
      status: 200,
      body: {
        total_calls: 12345,
        total_charged_dollars: 0.07,
        logs: [
          { capability: "sync_transactions", provider: "plaid", raw_cost_cents: 5, markup_cents: 2, total_charged_cents: 7, status: "success", invoked_at: "2025-03-05T14:07:00.000Z" },
          { capability: "<img src=x id=injected-cap>", provider: "", raw_cost_cents: 0.5, markup_cents: 0, total_charged_cents: 0.5, status: "<b id=injected-status>failed</b>" },
        ],
      },
    });
    await withPage(async (env) => {
      const { page, logs } = env;
      await openBilling(env, dev, user);
      assert.equal(await text(page, "balance"), "$10.00");
      assert.equal(await text(page, "balanceNote"), "Dev credits — no real charges");
      assert.equal(await text(page, "totalCalls"), "12,345");
      assert.equal(await text(page, "totalSpent"), "$0.0700");
      assert.deepEqual(
        [await visible(page, "devSection"), await visible(page, "savedCardSection"), await visible(page, "newCardSection")],
        [true, false, false]);

      const rows = await page.$$eval("[data-billing-target=usageBody] tr", (trs) =>
        trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
      assert.equal(rows.length, 2);
      assert.deepEqual(rows[0].slice(0, 6), ["sync_transactions", "plaid", "$0.0500", "$0.0200", "$0.0700", "success"]);
      assert.match(rows[0][6], /Mar 5/);
      assert.deepEqual(rows[1], ["<img src=x id=injected-cap>", "—", "$0.0050", "$0.0000", "$0.0050", "<b id=injected-status>failed</b>", "—"]);
      assert.equal(await page.locator("#injected-cap, #injected-status").count(), 0, "service text never becomes markup");
      const colours = await page.$$eval("[data-billing-target=usageBody] tr td:nth-child(6)", (tds) =>
        tds.map((td) => (td.classList.contains("text-green-600") ? "green" : td.classList.contains("text-red-600") ? "red" : "none")));
      assert.deepEqual(colours, ["green", "red"]);
      assert.equal(await target(page, "usageCards").locator("> div").count(), 2);
      assert.ok(!logs.some((l) => l.startsWith("pageerror")), logs.join("\n"));
    });
  });

  test("developer credits: checks the amount, adds credits unasked and reloads the usage", async () => {
    const user = newUser(dev);
    dev.script({ path: "/api/capability", capability: "get_usage_logs", status: 200, body: { total_calls: 0, total_charged_dollars: 0 } });
    await withPage(async (env) => {
      const { page } = env;
      await openBilling(env, dev, user);
      for (const row of ["[data-billing-target=usageBody]", "[data-billing-target=usageCards]"]) {
        assert.equal((await page.textContent(row)).trim(), "No paid calls yet");
      }

      for (const typed of ["", "0", "-5", "0.004"]) {
        await page.fill("[data-billing-target=addAmount]", typed);
        await page.click("text=Add Credits (Dev)");
        await waitStatus(page, "Enter an amount");
        assert.equal(await statusIsError(page), true);
        await target(page, "addStatus").evaluate((el) => { el.textContent = ""; });
      }
      assert.equal(calls(dev, "add_credits").length, 0, "no request for a bad amount");

      const usageBefore = calls(dev, "get_usage_logs").length;
      await page.fill("[data-billing-target=addAmount]", "5");
      await page.click("text=Add Credits (Dev)");
      await page.waitForFunction(() => document.querySelector("[data-billing-target=balance]").textContent === "$15.00");
      assert.equal(await page.locator("[data-capability-confirm]").count(), 0, "developer credits ask nothing");
      assert.deepEqual(calls(dev, "add_credits").map((r) => r.body.payload), [{ amount_cents: 500 }]);
      assert.equal(await page.inputValue("[data-billing-target=addAmount]"), "");
      assert.equal(await text(page, "addStatus"), "");
      await page.waitForFunction(() => !document.querySelector("[data-billing-target=usageBody]").textContent.includes("No paid calls yet"));
      assert.equal(calls(dev, "get_usage_logs").length, usageBefore + 1);
      assert.equal(new URL(page.url()).pathname, "/billing", "the form's own submission is prevented");
    });
  });

  test("a failed load shows Error and Refresh loads everything again", async () => {
    const user = newUser(dev);
    dev.script({ path: "/api/capability", capability: "get_balance", status: 500, body: { error: "Service down" } });
    await withPage(async (env) => {
      const { page, logs } = env;
      await openBilling(env, dev, user);
      assert.equal(await text(page, "balance"), "Error");
      assert.ok(logs.some((l) => l.includes("[billing]") && l.includes("Service down")), logs.join("\n"));
      assert.equal(await visible(page, "devSection"), false, "no top-up without a finished load");

      dev.reset();
      await page.click("text=Refresh");
      await page.waitForFunction(() => document.querySelector("[data-billing-target=balance]").textContent === "$10.00");
      assert.deepEqual(dev.requests.map((r) => r.body?.capability).sort(), ["get_balance", "get_payment_methods", "get_usage_logs"]);
      assert.deepEqual(calls(dev, "get_usage_logs")[0].body.payload, { limit: 50 });
      assert.equal(await visible(page, "devSection"), true);
    });
  });
});

describe("with card payments", () => {
  test("a new card top-up is confirmed, charged and credited; the saved card then takes over", async () => {
    const user = newUser(cards);
    await withPage(async (env) => {
      const { page, logs } = env;
      await openBilling(env, cards, user);
      assert.equal(await text(page, "balanceNote"), "");
      assert.deepEqual(
        [await visible(page, "devSection"), await visible(page, "savedCardSection"), await visible(page, "newCardSection")],
        [false, false, true]);
      // The card script is the built-in one, from the page's own host.
      const scripts = await page.$$eval("script[src]", (els) => els.map((s) => s.src));
      assert.ok(scripts.includes(env.url("/platform/stripe/v3.js")), scripts.join(", "));
      assert.ok(scripts.every((src) => new URL(src).origin === new URL(env.url("/")).origin), scripts.join(", "));

      await page.fill("[data-billing-target=addAmount]", "12.345");
      await fillCard(page);
      await confirmTopUp(page, "text=Pay & Add Credits", { pay: "Pay $12.35", answer: "cancel" });
      assert.equal(calls(cards, "create_payment_intent").length, 0, "cancel charges nothing");

      await confirmTopUp(page, "text=Pay & Add Credits", { pay: "Pay $12.35" });
      await waitStatus(page, "$12.35 added successfully!");
      assert.equal(await statusIsError(page), false);
      assert.equal(await text(page, "balance"), "$22.35");
      const [intent] = calls(cards, "create_payment_intent");
      assert.deepEqual(intent.body.payload, { amount_cents: 1235 });
      const [credit] = calls(cards, "add_credits");
      assert.equal(credit.body.payload.amount_cents, 1235);
      assert.match(credit.body.payload.payment_intent_id, /^pi_dev_/);

      // The reload finds the card saved: only the saved-card section is left.
      await page.waitForFunction(() => !document.querySelector("[data-billing-target=savedCardSection]").classList.contains("hidden"));
      assert.deepEqual([await visible(page, "savedCardSection"), await visible(page, "newCardSection")], [true, false]);
      assert.equal(await text(page, "savedCardLabel"), `Visa •••• 4242  12/${new Date().getUTCFullYear() + 3}`);

      await page.fill("[data-billing-target=addAmount]", "5");
      await confirmTopUp(page, "text=Top Up", { pay: "Pay $5.00" });
      await waitStatus(page, "$5.00 added successfully!");
      assert.equal(await text(page, "balance"), "$27.35");
      assert.deepEqual(calls(cards, "create_payment_intent_saved").map((r) => r.body.payload), [{ amount_cents: 500 }]);
      assert.equal(cards.user(user.email).balance_cents, 2735);

      // "Use different card" swaps the saved card for the card field, mounted once.
      await page.click("text=Use different card");
      await target(page, "newCardSection").waitFor({ state: "visible" });
      assert.equal(await visible(page, "savedCardSection"), false);
      assert.equal(await page.locator("#stripe-card-element [data-card-element]").count(), 1);
      assert.ok(!logs.some((l) => l.startsWith("pageerror")), logs.join("\n"));
    });
  });

  test("the default saved card is offered when there are several", async () => {
    const user = newUser(cards);
    cards.setPaymentMethods(user.email, [
      { brand: "mastercard", last4: "4444", exp_month: 1, exp_year: 2031, is_default: false },
      { brand: "visa", last4: "1881", exp_month: 7, exp_year: 2032, is_default: true },
    ]);
    await withPage(async (env) => {
      await openBilling(env, cards, user);
      assert.equal(await text(env.page, "savedCardLabel"), "Visa •••• 1881  7/2032");
      assert.equal(await visible(env.page, "newCardSection"), false);
    });
  });

  describe("a load that cannot set up the card section shows Error", () => {
    const cases = [
      { name: "a saved card reported but none sent",
        script: { path: "/api/capability", capability: "get_payment_methods", status: 200, body: { has_saved_method: true, publishable_key: KEY, payment_methods: [] } } },
      { name: "the card script fails to load", blockScript: true },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const user = newUser(cards);
        if (c.script) cards.script(c.script);
        await withPage(async (env) => {
          if (c.blockScript) await env.page.route("**/platform/stripe/v3.js", (r) => r.fulfill({ status: 404, body: "gone" }));
          await openBilling(env, cards, user);
          // The balance shows first; the failed card set-up then replaces it.
          await env.page.waitForFunction(() => document.querySelector("[data-billing-target=balance]").textContent === "Error");
          assert.deepEqual(
            [await visible(env.page, "devSection"), await visible(env.page, "savedCardSection"), await visible(env.page, "newCardSection")],
            [false, false, false]);
          assert.ok(env.logs.some((l) => l.includes("[billing]")), env.logs.join("\n"));
        }, { context: { serviceWorkers: "block" } }); // else the worker's fetches pass the route by
      });
    }
  });

  describe("failed top-ups are reported in the status line and leave the balance", () => {
    const cases = [
      { name: "a declined card", card: { number: "4000 0000 0000 0002" }, status: "Payment failed: Your card was declined." },
      { name: "an incomplete card number", card: { number: "4242 4242" }, status: "Payment failed: Your card number is incomplete." },
      { name: "failed card authentication", card: { number: "4000 0025 0000 3155" }, authenticate: "fail",
        status: "Payment failed: We are unable to authenticate your payment method. Please choose a different payment method and try again." },
      { name: "top-ups closed", script: { status: 403, body: { error: "Not open", code: "beta_mode" } },
        status: "Top-ups are not available yet — contact us for beta access." },
      { name: "a service failure with markup in its message", script: { status: 500, body: { error: "<b id=injected>down</b>" } },
        status: "Payment failed: <b id=injected>down</b>" },
      { name: "lack of credit", script: { status: 402, body: { error: "Insufficient balance", code: "insufficient_balance" } },
        status: "Payment failed: Insufficient balance" },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const user = newUser(cards);
        if (c.script) cards.script({ path: "/api/capability", capability: "create_payment_intent", ...c.script });
        await withPage(async (env) => {
          const { page } = env;
          await openBilling(env, cards, user);
          await page.fill("[data-billing-target=addAmount]", "20");
          await fillCard(page, c.card);
          await confirmTopUp(page, "text=Pay & Add Credits", { pay: "Pay $20.00" });
          if (c.authenticate) await page.click(`[data-authenticate=${c.authenticate}]`);
          await waitStatus(page, c.status);
          assert.equal(await statusIsError(page), true);
          assert.equal(await page.locator("#injected").count(), 0);
          assert.equal(await text(page, "balance"), "$10.00");
          assert.equal(calls(cards, "add_credits").length, 0, "nothing is credited");
          assert.equal(cards.user(user.email).balance_cents, 1000);
        });
      });
    }
  });

  test("a card that asks for authentication is charged once the user completes it", async () => {
    const user = newUser(cards);
    await withPage(async (env) => {
      const { page } = env;
      await openBilling(env, cards, user);
      await page.fill("[data-billing-target=addAmount]", "7.5");
      await fillCard(page, { number: "4000 0025 0000 3155" });
      await confirmTopUp(page, "text=Pay & Add Credits", { pay: "Pay $7.50" });
      await waitStatus(page, "Confirming payment…");
      await page.click("[data-authenticate=complete]");
      await waitStatus(page, "$7.50 added successfully!");
      assert.equal(await text(page, "balance"), "$17.50");
    });
  });
});
