// Bank linking in headless Chromium against the development service: the web
// popup road end to end, sync and backfill behind the cost confirmation,
// disconnecting, lack of credit, and the desktop link page as the default
// browser runs it after an OAuth hand-off.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { admitServices, closeAll, startServer, withPage } from "../../support/browser.js";
import { serviceForFile } from "../../support/dev_service.js";

const EMAIL = "banks@example.com";
const { service, user } = await serviceForFile({ email: EMAIL, balanceCents: 100000 });
admitServices(service.url);
after(closeAll);
beforeEach(() => {
  service.reset();
  service.setBalance(EMAIL, 100000);
});

const capabilityCalls = (name) =>
  service.requests.filter((r) => r.path === "/api/capability" && (!name || r.body?.capability === name));

// Signed in at the development service, in every page of the context (the popup too).
async function signIn(context) {
  const { token } = service.issueTokens(user, { ttlSeconds: 3600 });
  await context.addInitScript(([t, base]) => {
    localStorage.setItem("qvx_token", t);
    localStorage.setItem("qvx_base_url", base);
  }, [token, service.url]);
  return token;
}

async function openApp(page, url, path = "/accounts") {
  await page.goto(url(path));
  await page.waitForSelector("#app-nav");
}

const go = (page, path) => page.evaluate(async (p) => (await import("/js/router.js")).navigate(p), path);
// The bank-link screen reached by address waits for its "Link" button, whose press opens the popup.
const startLink = async (page) => {
  await go(page, "/banks/link");
  await page.getByRole("button", { name: "Link", exact: true }).click();
};
const query = (page, text, bind = []) =>
  page.evaluate(async ([t, b]) => (await import("/js/db.js")).dbExec(t, b), [text, bind]);
const count = async (page, table) => (await query(page, `SELECT COUNT(*) AS n FROM ${table}`))[0].n;

// Runs the popup through the Link stand-in with `steps` (the popup page) and waits for it to close.
async function inPopup(context, trigger, steps) {
  const [popup] = await Promise.all([context.waitForEvent("page"), trigger()]);
  const closed = popup.isClosed() ? Promise.resolve() : popup.waitForEvent("close");
  popup.closed = closed;
  await steps(popup);
  return popup;
}

async function linkDemoBank(page, context) {
  const popup = await inPopup(context, () => startLink(page), async (p) => {
    await p.getByRole("button", { name: "Fern Demo Bank", exact: true }).click();
    await p.getByRole("button", { name: "Connect Fern Demo Bank" }).click();
    await p.closed;
  });
  await page.waitForFunction(() => location.pathname === "/accounts" && document.querySelector("[data-disconnect-item]"));
  return popup;
}

// The cost modal's text, then the answer given by clicking `choice` ("Confirm", "Cancel" or "overlay").
async function answerCost(page, choice) {
  const modal = page.locator("[data-capability-confirm]");
  await modal.waitFor();
  const text = await modal.innerText();
  if (choice === "overlay") await modal.click({ position: { x: 5, y: 5 } });
  else await modal.getByRole("button", { name: choice, exact: true }).click();
  return text;
}

describe("web bank link", () => {
  test("link through the popup, sync, backfill, then disconnect with confirmation", async () => {
    await withPage(async ({ page, context, url }) => {
      await signIn(context);
      await openApp(page, url);
      // The layout comes before the screen: counted once the empty screen is drawn.
      await page.locator("text=No banks connected yet").waitFor();
      assert.equal(await page.locator("[data-controller='plaid-sync']").count(), 0);

      // Link: the popup asks for a link token with its own OAuth return address, then exchanges.
      await linkDemoBank(page, context);
      const [session] = capabilityCalls("link_session");
      assert.deepEqual(session.body.payload, { products: ["transactions"], redirect_uri: url("/banks-link.html") });
      assert.deepEqual(capabilityCalls("exchange_token")[0].body.payload,
        { public_token: capabilityCalls("exchange_token")[0].body.payload.public_token, institution_name: "Fern Demo Bank", item_type: "depository" });
      assert.equal(await page.locator(".card-header h2").first().textContent(), "Fern Demo Bank");
      assert.deepEqual(await query(page, "SELECT name, current_balance, available_balance FROM accounts ORDER BY name"), [
        { name: "Everyday Checking", current_balance: 1523.4, available_balance: 1498.4 },
        { name: "Savings", current_balance: 8200, available_balance: 8200 },
      ]);
      assert.match(await page.locator("#main-content").innerText(), /\$1,498\.40 available/);

      // Sync: cancelling asks nothing of the service and leaves the button as it was.
      const syncAll = page.getByRole("button", { name: "Sync All" });
      await syncAll.click();
      const costText = await answerCost(page, "Cancel");
      assert.match(costText, /CONFIRM ACTION/i);
      assert.match(costText, /SYNC TRANSACTIONS/i);
      // A page costs its sync call and its accounts call.
      assert.match(costText, /1 linked bank, each: Sync Transactions \+ Fetch Accounts/);
      assert.match(costText, /Provider cost\s+\$0\.0600/);
      assert.match(costText, /Service fee\s+\$0\.0300/);
      assert.match(costText, /Total\s+\$0\.0900/i);
      assert.match(costText, /If more pages follow, you are asked again, with their price, before they are fetched\./);
      assert.equal(await page.locator("[data-capability-confirm]").count(), 0);
      assert.equal(await syncAll.isEnabled(), true);
      assert.equal(capabilityCalls("sync_transactions").length, 0);

      // The white box does not answer; the dark overlay cancels.
      await syncAll.click();
      await page.locator("[data-capability-confirm] [role=dialog]").click({ position: { x: 100, y: 60 } });
      assert.equal(await page.locator("[data-capability-confirm]").count(), 1);
      await answerCost(page, "overlay");
      assert.equal(await page.locator("[data-capability-confirm]").count(), 0);

      // Confirmed: the sync runs and /accounts loads afresh.
      await syncAll.click();
      await Promise.all([page.waitForEvent("load"), answerCost(page, "Confirm")]);
      await page.waitForSelector("[data-disconnect-item]");
      assert.equal(await count(page, "transactions"), 20);
      assert.match((await query(page, "SELECT cursor FROM plaid_items"))[0].cursor, /^cursor-/);

      // Backfill from a date: the modal, the cost of get_transactions, a fresh load.
      await page.getByRole("button", { name: "Sync from Date" }).click();
      const input = page.locator("#sync-from-date-input");
      const yearAgo = new Date();
      yearAgo.setUTCFullYear(yearAgo.getUTCFullYear() - 1);
      assert.equal(await input.inputValue(), yearAgo.toISOString().slice(0, 10));
      await input.fill("");
      await page.locator("#sync-from-date-submit").click();
      assert.equal(await page.locator("[data-capability-confirm]").count(), 0, "an empty date does nothing");
      await input.fill(new Date(Date.now() - 90 * 86400000).toISOString().slice(0, 10));
      await page.locator("#sync-from-date-submit").click();
      assert.match(await answerCost(page, "Cancel"), /GET TRANSACTIONS/i);
      assert.equal(await page.locator("#sync-from-date-input").count(), 1, "the modal stays after a cancel");
      await page.locator("#sync-from-date-submit").click();
      // The second page has a question of its own, asked once the first page said more follow.
      await Promise.all([page.waitForEvent("load"), answerCost(page, "Confirm").then(() => answerCost(page, "Confirm"))]);
      await page.waitForSelector("[data-disconnect-item]");
      assert.deepEqual(capabilityCalls("get_transactions").map((r) => r.body.payload.offset), [0, 20]);
      assert.equal(await count(page, "transactions"), 31);

      // Disconnect: the question counts, a decline keeps everything, a yes deletes it all.
      await query(page, "UPDATE transactions SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = (SELECT MIN(id) FROM transactions)");
      const questions = [];
      let agree = false;
      page.on("dialog", (d) => {
        questions.push(d.message());
        return agree ? d.accept() : d.dismiss();
      });
      await page.locator("[data-disconnect-item]").click();
      // The question comes after the screen has counted what would go.
      for (const end = Date.now() + 60000; Date.now() < end && questions.length === 0; ) await new Promise((r) => setTimeout(r, 25));
      assert.deepEqual(questions, ['Disconnect Fern Demo Bank?\n\nThis will permanently delete 2 accounts and 30 transactions.\n\nThis cannot be undone.']);
      assert.equal(await count(page, "accounts"), 2);
      agree = true;
      await page.locator("[data-disconnect-item]").click();
      await page.waitForSelector("text=No banks connected yet");
      assert.deepEqual([await count(page, "plaid_items"), await count(page, "accounts"), await count(page, "transactions")], [0, 0, 0]);
    });
  });

  test("leaving Link returns to /accounts; lack of credit while linking goes to /billing", async () => {
    await withPage(async ({ page, context, url }) => {
      await signIn(context);
      await openApp(page, url);
      await inPopup(context, () => startLink(page), async (p) => {
        await p.locator("[data-link-exit]").click();
        await p.closed;
      });
      await page.waitForFunction(() => location.pathname === "/accounts");

      service.script({ path: "/api/capability", capability: "link_session", status: 402, body: { error: "Insufficient balance", code: "insufficient_balance" } });
      await inPopup(context, () => startLink(page), (p) => p.closed);
      await page.waitForFunction(() => location.pathname === "/billing");
      assert.equal(await count(page, "plaid_items"), 0);
    });
  });

  test("a bank with OAuth: the popup comes back from the bank, resumes with its link token and delivers", async () => {
    await withPage(async ({ page, context, url }) => {
      await signIn(context);
      await openApp(page, url);
      await inPopup(context, () => startLink(page), async (p) => {
        await p.getByRole("button", { name: "Fern Demo OAuth Bank" }).click();
        await p.waitForURL((u) => u.pathname === "/banks-link.html" && u.searchParams.has("oauth_state_id"));
        await p.waitForFunction(() => document.querySelector("[data-link-standin]"));
        assert.match(await p.evaluate(() => sessionStorage.getItem("plaid_link_token")), /^link-dev-/);
        await p.getByRole("button", { name: "Continue" }).click();
        await p.closed;
      });
      await page.waitForSelector("text=Fern Demo OAuth Bank");
      assert.equal(capabilityCalls("link_session").length, 1, "the resumed page asked for no second token");
      assert.equal(await count(page, "accounts"), 2);
    });
  });

  test("a refusal at the popup shows its message as text there; the screen keeps waiting", async () => {
    await withPage(async ({ page, context, url }) => {
      await signIn(context);
      await openApp(page, url);
      service.script({ path: "/api/capability", capability: "link_session", status: 500, body: { error: "<b>upstream</b> down" } });
      const popup = await inPopup(context, () => startLink(page), (p) => p.waitForSelector("#error:not(.hidden)"));
      assert.equal(await popup.textContent("#error"), "Error: <b>upstream</b> down");
      assert.equal(await popup.locator("#error b").count(), 0);
      assert.equal(await page.textContent("#plaid-status-text"), "Opening bank connection…");
      await popup.close();
    });
  });

  test("sync with too little credit loads /billing; another failure alerts and restores the button", async () => {
    await withPage(async ({ page, context, url }) => {
      await signIn(context);
      await openApp(page, url);
      await linkDemoBank(page, context);

      service.script({ path: "/api/capability", capability: "sync_transactions", status: 500, body: { error: "provider down" } });
      const alerts = [];
      page.on("dialog", (d) => { alerts.push(d.message()); d.accept(); });
      await page.getByRole("button", { name: "Sync All" }).click();
      await answerCost(page, "Confirm");
      await page.waitForFunction(() => document.querySelector("[data-action='click->plaid-sync#sync']")?.textContent === "Sync All"
        && !document.querySelector("[data-action='click->plaid-sync#sync']").disabled);
      assert.deepEqual(alerts, ["Sync failed: provider down"]);

      service.setBalance(EMAIL, 0);
      await page.getByRole("button", { name: "Sync All" }).click();
      await Promise.all([page.waitForURL(url("/billing")), answerCost(page, "Confirm")]);
    });
  });

  test("two banks are priced at both calls of a page each; a final 401 leaves for sign-in without an alert", async () => {
    await withPage(async ({ page, context, url }) => {
      await signIn(context);
      await openApp(page, url);
      await page.evaluate(async () => {
        const { dbRun } = await import("/js/db.js");
        for (const ext of ["ext-a", "ext-b"]) {
          await dbRun("INSERT INTO plaid_items (user_id, institution_name, proxy_external_id, item_id, access_token) VALUES (1, ?, ?, ?, 'proxy')", [ext, ext, ext]);
        }
      });
      await go(page, "/accounts");
      const quoted = async (name) => (await (await fetch(`${service.url}/api/capability/quote?capability=${name}`)).json());
      const [sync, accounts] = await Promise.all([quoted("sync_transactions"), quoted("get_accounts")]);
      const dollars = (field) => {
        const cents = 2 * (sync[field] + accounts[field]);
        return `$${(cents / 100).toFixed(cents < 10 ? 4 : 2)}`;
      };

      const alerts = [];
      page.on("dialog", (d) => { alerts.push(d.message()); d.accept(); });
      await page.getByRole("button", { name: "Sync All" }).click();
      const text = await answerCost(page, "Cancel");
      assert.match(text, /2 linked banks, each: Sync Transactions \+ Fetch Accounts/);
      const figure = (label, field) => new RegExp(`${label}\\s+${dollars(field).replace("$", "\\$")}`, "i");
      assert.match(text, figure("Provider cost", "raw_cost_cents"));
      assert.match(text, figure("Service fee", "markup_cents"));
      assert.match(text, figure("Total", "total_charged_cents"));
      assert.equal(dollars("total_charged_cents"), "$0.18");

      service.script({ path: "/api/capability", capability: "sync_transactions", times: 2, status: 401, body: { error: "Unauthorized" } });
      await page.getByRole("button", { name: "Sync All" }).click();
      // The sign-in page says the session lapsed and leads back to the accounts.
      await Promise.all([page.waitForURL(url("/auth.html?expired=1&return=%2Faccounts")), answerCost(page, "Confirm")]);
      assert.deepEqual(alerts, []);
    });
  });

  test("a backfill of two banks asks again before their second pages, and takes exactly what each question priced", async () => {
    await withPage(async ({ page, context, url }) => {
      await signIn(context);
      await openApp(page, url);
      // Two links the service knows, 36 transactions each (pages of 20), each with one checking account here;
      // a cash item has no service id.
      const banks = [["Alpha Bank", "ext-alpha"], ["Beta Bank", "ext-beta"]];
      for (const [name, ext] of banks) service.state().items[ext] = { user_id: user.id, institution_name: name, demo_transactions: 36 };
      await page.evaluate(async (list) => {
        const { dbRun } = await import("/js/db.js");
        await dbRun("INSERT INTO plaid_items (user_id, institution_name, item_id, access_token) VALUES (1, 'Cash', 'cash', 'cash')");
        for (const [name, ext] of list) {
          await dbRun("INSERT INTO plaid_items (user_id, institution_name, proxy_external_id, item_id, access_token) VALUES (1, ?, ?, ?, 'proxy')", [name, ext, ext]);
          await dbRun("INSERT INTO accounts (plaid_item_id, plaid_account_id, name) VALUES (last_insert_rowid(), ?, 'Checking')", [`${ext}-chk`]);
        }
      }, banks);
      await go(page, "/accounts");
      const perPage = (await (await fetch(`${service.url}/api/capability/quote?capability=get_transactions`)).json()).total_charged_cents;
      const dollars = (cents) => `$${(cents / 100).toFixed(cents < 10 ? 4 : 2)}`;
      const quotedTotal = (text) => Math.round(Number(/Total\s+\$([\d.]+)/i.exec(text)[1]) * 100 * 10000) / 10000;
      const taken = () => service.state().usage.filter((r) => r.user_id === user.id).reduce((sum, r) => sum + r.total_charged_cents, 0);
      const balance = () => service.state().users.find((u) => u.id === user.id).balance_cents;
      const pages = () => capabilityCalls("get_transactions").map((r) => [r.body.payload.external_id, r.body.payload.offset]);
      const firstPages = [["ext-alpha", 0], ["ext-beta", 0]];

      // The second question Cancelled, then (the same run again) Confirmed.
      for (const second of ["Cancel", "Confirm"]) {
        service.reset();
        const [takenBefore, balanceBefore] = [taken(), balance()];
        await page.getByRole("button", { name: "Sync from Date" }).click();
        await page.locator("#sync-from-date-submit").click();
        const first = await answerCost(page, "Confirm");
        assert.match(first, new RegExp(`2 linked banks, each: Get Transactions, \\${dollars(perPage)} a page`));
        assert.match(first, /Alpha Bank/);
        assert.match(first, /Beta Bank/);
        assert.doesNotMatch(first, /Cash/);
        assert.match(first, /If more pages follow, you are asked again, with their price, before they are fetched\./);
        const firstQuote = quotedTotal(first);
        assert.equal(firstQuote, 2 * perPage);

        // Asked after the first page of each bank, and only that has been taken.
        const modal = page.locator("[data-capability-confirm]");
        await modal.waitFor();
        assert.deepEqual(pages(), firstPages);
        assert.equal(taken() - takenBefore, firstQuote);
        const rest = await answerCost(page, second === "Confirm" ? "Confirm" : "Cancel");
        assert.match(rest, /More transactions follow: 2 more pages/);
        assert.match(rest, /Alpha Bank: 1 page/);
        assert.match(rest, /Beta Bank: 1 page/);
        const restQuote = quotedTotal(rest);

        if (second === "Cancel") {
          await page.locator("#sync-from-date-status", { hasText: "Stopped" }).waitFor();
          assert.deepEqual(pages(), firstPages);
          assert.equal(taken() - takenBefore, firstQuote);
          assert.equal(balanceBefore - balance(), firstQuote);
          assert.equal(await count(page, "transactions"), 40, "the first pages are kept");
          assert.equal(await page.locator("#sync-from-date-submit").isDisabled(), false);
          await page.locator("#modal [data-close-modal]").first().click();
        } else {
          await page.waitForEvent("load");
          await page.waitForSelector("[data-disconnect-item]");
          assert.deepEqual(pages(), [...firstPages, ["ext-alpha", 20], ["ext-beta", 20]]);
          assert.equal(taken() - takenBefore, firstQuote + restQuote);
          assert.equal(balanceBefore - balance(), firstQuote + restQuote);
          assert.equal(await count(page, "transactions"), 72);
        }
      }
    });
  });

  test("a quote without its figures shows the price as unavailable and only Cancel answers", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      service.script({ method: "GET", path: "/api/capability/quote", status: 200, body: { capability: "get_transactions", raw_cost_cents: "5" } });
      await page.evaluate((base) => {
        window.answer = (async () => {
          const { createClient } = await import("/js/proxy_client.js");
          const { confirmCapability } = await import("/js/capability_confirm.js");
          return confirmCapability(createClient({ baseUrl: base }), "get_transactions");
        })();
      }, service.url);
      const modal = page.locator("[data-capability-confirm]");
      const text = await modal.innerText();
      assert.equal(text.match(/Price unavailable/g)?.length, 3, text);
      assert.doesNotMatch(text, /NaN/);
      const confirm = modal.getByRole("button", { name: "Confirm", exact: true });
      assert.equal(await confirm.isDisabled(), true);
      await confirm.evaluate((b) => b.click());
      assert.equal(await modal.count(), 1, "a disabled Confirm does not answer");
      await modal.getByRole("button", { name: "Cancel", exact: true }).click();
      assert.equal(await page.evaluate(() => window.answer), false);
    }, { signedIn: false });
  });

  test("a top-up confirmation names the amount three times", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      const answer = page.evaluate(async () => (await import("/js/capability_confirm.js")).confirmTopUp(1050));
      const text = await page.locator("[data-capability-confirm]").innerText();
      assert.match(text, /CONFIRM TOP-UP/i);
      assert.match(text, /ADD \$10\.50 TO YOUR BALANCE\?/i);
      assert.match(text, /Your card will be charged \$10\.50\. Credits are non-refundable once used\./);
      await page.getByRole("button", { name: "Pay $10.50" }).click();
      assert.equal(await answer, true);
      assert.equal(await page.locator("[data-capability-confirm]").count(), 0);
    }, { signedIn: false });
  });
});

describe("desktop link page in the default browser", () => {
  // The app's loopback server: a hand-off code opens a session once, the
  // session resumes the link, and the bank's outcome ends it for a result code
  // (the main window finishes the link). These pages get the same answers.
  const codes = new Map();
  const sessions = new Map();
  const outcomes = [];
  let handOffServer;
  const answer = (res, status, body) => {
    res.writeHead(status, { "Content-Type": status === 200 ? "application/json" : "text/plain" });
    res.end(status === 200 ? JSON.stringify(body) : body);
  };
  const read = async (req) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    return body;
  };
  before(async () => {
    handOffServer = await startServer({
      routes: {
        "/hand-off": async (req, res) => {
          const body = await read(req);
          const values = req.method === "POST" ? codes.get(body) : undefined;
          codes.delete(body);
          if (!values) return answer(res, 403, "Unknown or expired code");
          const session = `session-${sessions.size}`;
          sessions.set(session, values);
          answer(res, 200, { session, token: values.token });
        },
        "/hand-off/resume": async (req, res) => {
          const session = await read(req);
          const values = sessions.get(session);
          if (!values) return answer(res, 403, "Unknown or expired session");
          answer(res, 200, { session, token: values.token });
        },
        "/hand-off/result": async (req, res) => {
          const outcome = JSON.parse(await read(req));
          const values = sessions.get(outcome.session);
          if (!values) return answer(res, 403, "Unknown or expired session");
          sessions.delete(outcome.session);
          outcomes.push(outcome);
          answer(res, 200, outcome.type === "plaid-link-success" ? { flow: values.flow, result: `result-${outcomes.length}` } : { flow: values.flow });
        },
      },
    });
  });
  const codeFor = (values) => {
    const code = `code-${codes.size}-${sessions.size}`;
    codes.set(code, { token: "", flow: "", ...values });
    return code;
  };
  const catchDeepLink = (context) =>
    context.addInitScript(() => {
      navigation.addEventListener("navigate", (e) => {
        if (!e.destination.url.startsWith("fernpath:")) return;
        sessionStorage.setItem("__deep_link", e.destination.url);
        e.preventDefault();
      });
    });

  test("after the hand-off it resumes with the same link token, goes through the bank's OAuth and hands the outcome back for a success deep link", async () => {
    await withPage(async ({ page, context, url }) => {
      service.reset();
      await catchDeepLink(context);
      // Left by earlier versions: a stale sign-in is cleared from both storages.
      await context.addInitScript(() => {
        if (!sessionStorage.getItem("__seeded")) {
          sessionStorage.setItem("__seeded", "1");
          localStorage.setItem("qvx_token", "stale-token");
          sessionStorage.setItem("qvx_token", "stale-token");
          sessionStorage.setItem("plaid_link_token", "link-stale");
        }
      });
      const flow = "ab".repeat(16);
      const code = codeFor({ token: "link-dev-oauth", flow });
      await page.goto(url(`/plaid_link_window.html#code=${code}`));
      await page.getByRole("button", { name: "Fern Demo OAuth Bank" }).click();
      assert.equal(new URL(page.url()).hash, "", "the fragment is dropped at once");

      // The bank sends the tab back with oauth_state_id; Link resumes with the session's token.
      await page.waitForURL((u) => u.searchParams.has("oauth_state_id"));
      await page.getByRole("button", { name: "Continue" }).click();
      const deep = await page.waitForFunction(() => sessionStorage.getItem("__deep_link")).then((h) => h.jsonValue());
      const link = new URL(deep);
      assert.equal(link.hostname, "plaid-link-success");
      assert.deepEqual([...link.searchParams], [["result", `result-${outcomes.length}`], ["flow", flow]]);
      const outcome = outcomes.at(-1);
      assert.deepEqual(Object.keys(outcome).sort(), ["institution_name", "public_token", "session", "type"]);
      assert.equal(outcome.institution_name, "Fern Demo OAuth Bank");
      assert.match(outcome.public_token, /^public-dev-/);
      assert.equal(await page.textContent("#status"), "Done!");

      // The page calls no service: the app finishes the link with its own sign-in.
      assert.equal(capabilityCalls().length, 0);
      const kept = await page.evaluate(() => {
        const { __deep_link, ...session } = { ...sessionStorage };
        return JSON.stringify([{ ...localStorage }, session]);
      });
      for (const secret of ["stale-token", "link-dev-oauth", "link-stale", flow]) assert.ok(!kept.includes(secret), `${secret} in ${kept}`);
    }, { signedIn: false, server: handOffServer });
  });

  test("leaving Link opens the exit deep link with the flow only", async () => {
    await withPage(async ({ page, context, url }) => {
      await catchDeepLink(context);
      await page.goto(url(`/plaid_link_window.html#code=${codeFor({ token: "link-dev-1", flow: "f1" })}`));
      await page.locator("[data-link-exit]").click();
      const deep = await page.waitForFunction(() => sessionStorage.getItem("__deep_link")).then((h) => h.jsonValue());
      assert.equal(deep, "fernpath://plaid-link-exit?flow=f1");
      assert.equal(outcomes.at(-1).type, "plaid-link-exit");
    }, { signedIn: false, server: handOffServer });
  });

  test("a code or session that is no longer good, or none, stops the page with a message", async () => {
    for (const [address, message] of [
      ["/plaid_link_window.html#code=spent", /^Error: Fern Path no longer knows this bank link: start the link again in Fern Path$/],
      ["/plaid_link_window.html?oauth_state_id=x", /^Error: This page goes on with a bank link that Fern Path starts/],
    ]) {
      await withPage(async ({ page, url }) => {
        service.reset();
        await page.goto(url(address));
        await page.waitForSelector("#error:not(.hidden)");
        assert.match(await page.textContent("#error"), message);
        assert.equal(capabilityCalls().length, 0);
      }, { signedIn: false, server: handOffServer });
    }
  });
});
