// A control that writes or pays does its work once per press, however fast it is
// pressed again: double clicks and double Enters over every such control, in
// headless Chromium on the browser target's real store and, for the paid ones,
// against the development service on loopback.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { admitServices, closeAll, pageRun as run, pageSql as sql, withPage } from "../../support/browser.js";
import { serviceForFile } from "../../support/dev_service.js";

after(closeAll);
const EMAIL = "presses@example.com";
const { service, user } = await serviceForFile({ email: EMAIL, balanceCents: 100000 });
admitServices(service.url);

const goTo = (page, path) => page.evaluate((p) => import("/js/router.js").then((r) => r.navigate(p)), path);
const one = async (page, text, bind = []) => (await sql(page, text, bind))[0];
const countOf = async (page, text, bind = []) => (await one(page, text, bind)).n;
const capabilityCalls = (name) => service.requests.filter((r) => r.path === "/api/capability" && r.body?.capability === name);

async function signedInApp(context, page, url) {
  const { token } = service.issueTokens(user, { ttlSeconds: 3600 });
  await context.addInitScript(([t, base]) => {
    localStorage.setItem("qvx_token", t);
    localStorage.setItem("qvx_base_url", base);
  }, [token, service.url]);
  await page.goto(url("/data"));
  await page.waitForSelector("#app-nav");
}

// The service's request log is another process's state: looked at until it holds what is awaited.
async function waitUntil(check, timeout = 30000) {
  for (const end = Date.now() + timeout; !check(); ) {
    if (Date.now() > end) throw new Error("timed out waiting for the service");
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Two presses of Enter sent back to back, the second while the first one's write runs.
const doubleEnter = (page) => Promise.all([page.keyboard.press("Enter"), page.keyboard.press("Enter")]);

// Every case runs, each after the one before; the failures are reported together.
async function runCases(cases, before = () => {}) {
  const failed = [];
  for (const [name, run] of cases) {
    before();
    await run().catch((err) => failed.push(`${name}: ${err.message}`));
  }
  assert.deepEqual(failed, []);
}

async function seed(page) {
  await run(page, "INSERT INTO category_groups (id, name, position) VALUES (1, 'Bills', 0)");
  await run(page, "INSERT INTO budgets (id, user_id, month, total_income) VALUES (1, 1, '2026-12-01', 0), (2, 1, '2027-01-01', 0)");
  await run(page, `INSERT INTO budget_categories (budget_id, category_group_id, name, planned_amount) VALUES
    (1, 1, 'Rent', 5000), (1, 1, 'Power', 470)`);
  await run(page, "INSERT INTO plaid_items (id, user_id, institution_name, item_id, access_token) VALUES (1, 1, 'Cash', 'cash', 'cash')");
  await run(page, "INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name) VALUES (1, 1, 'cash-1', 'Cash')");
  await run(page, "INSERT INTO transactions (id, account_id, amount, date, name, is_income, untracked, pending) VALUES (1, 1, 42.5, '2026-12-10', 'SPLIT ME', 0, 0, 0)");
  await run(page, "INSERT INTO sinking_funds (id, user_id, name, goal_amount, current_amount) VALUES (1, 1, 'Trip', 1000, 50), (2, 1, 'Zeta', 100, 0)");
}

test("a double click or a double Enter writes once: copy, group, category, fund, deposit, withdrawal, delete, transaction, split", async () => {
  await withPage(async ({ page, context, url }) => {
    await signedInApp(context, page, url);
    await seed(page);
    const dialogs = [];
    page.on("dialog", async (d) => {
      dialogs.push(d.message());
      if (d.type() === "prompt") await d.accept("5");
      else await d.accept();
    });

    // A form whose one field is a name, sent by two Enters: one row of `table` carries the name.
    const nameTwice = async (path, form, rows, name, table) => {
      await goTo(page, path);
      await page.fill(`${form} [name=name]`, name);
      await page.locator(`${form} [name=name]`).focus();
      await doubleEnter(page);
      await page.locator(rows, { hasText: name }).first().waitFor();
      assert.equal(await countOf(page, `SELECT COUNT(*) AS n FROM ${table} WHERE name = ?`, [name]), 1);
    };

    const cases = [
      ["copy a month", async () => {
        await goTo(page, "/budgets/2027-01");
        await page.getByText("Copy from December 2026").dblclick();
        await page.locator("[id^=budget_category_]", { hasText: "Power" }).first().waitFor();
        assert.equal(await countOf(page, "SELECT COUNT(*) AS n FROM budget_categories WHERE budget_id = 2"), 2);
      }],
      ["add a group", () => nameTwice("/category_groups/new?month=2027-01", "#new-group-form", "[id^=group_]", "Food", "category_groups")],
      ["add a category", () => nameTwice("/budget_categories/new?budget_id=2&category_group_id=1", "#new-category-form", "[id^=budget_category_]", "Water", "budget_categories")],
      ["delete a category from its row", async () => {
        const row = page.locator("[id^=budget_category_]", { hasText: "Water" }).first();
        await row.hover();
        await row.getByRole("button", { name: /✕|Delete/ }).dblclick();
        await row.waitFor({ state: "detached" });
        assert.equal(dialogs.filter((m) => m.startsWith("Delete Water")).length, 1);
      }],
      ["add a fund", () => nameTwice("/sinking_funds/new", "#new-fund-form", "[id^=sinking_fund_]", "Car", "sinking_funds")],
      ["deposit", async () => {
        const card = page.locator("#sinking_fund_1");
        await card.locator("input[name=amount]").fill("10");
        await card.getByRole("button", { name: "+ Add to Trip" }).dblclick();
        await page.locator("#sinking_fund_1", { hasText: "$60.00" }).waitFor();
        assert.equal((await one(page, "SELECT current_amount FROM sinking_funds WHERE id = 1")).current_amount, 60);
      }],
      ["withdraw", async () => {
        await page.locator("#sinking_fund_1").getByRole("button", { name: "− Use from Trip" }).dblclick();
        await page.locator("#sinking_fund_1", { hasText: "$55.00" }).waitFor();
        assert.equal((await one(page, "SELECT current_amount FROM sinking_funds WHERE id = 1")).current_amount, 55);
        assert.equal(dialogs.filter((m) => m === "Amount to withdraw:").length, 1);
      }],
      ["delete a fund", async () => {
        await page.locator("#sinking_fund_2 [data-action-delete-fund]").dblclick();
        await page.locator("#sinking_fund_2").waitFor({ state: "detached" });
        assert.equal(dialogs.filter((m) => m.startsWith('Delete "Zeta"')).length, 1);
      }],
      ["add a transaction", async () => {
        await goTo(page, "/transactions/new");
        await page.fill("#new-transaction-form [name=name]", "Coffee");
        await page.fill("#new-transaction-form [name=amount]", "4.5");
        await page.locator("#new-transaction-form [name=name]").focus();
        await doubleEnter(page);
        await page.waitForFunction(() => location.pathname === "/transactions");
        await page.locator("#transactions-list", { hasText: "Coffee" }).first().waitFor();
        assert.equal(await countOf(page, "SELECT COUNT(*) AS n FROM transactions WHERE name = 'Coffee'"), 1);
      }],
      ["save a split", async () => {
        await goTo(page, "/transactions/1/splits/new");
        const amounts = page.locator("#splits-form [name='splits[][amount]']");
        const categories = page.locator("#splits-form [name='splits[][budget_category_id]']");
        const rent = (await one(page, "SELECT id FROM budget_categories WHERE budget_id = 1 AND name = 'Rent'")).id;
        const power = (await one(page, "SELECT id FROM budget_categories WHERE budget_id = 1 AND name = 'Power'")).id;
        await categories.nth(0).selectOption(String(rent));
        await categories.nth(1).selectOption(String(power));
        await amounts.nth(0).fill("20");
        await amounts.nth(1).fill("22.50");
        await page.getByRole("button", { name: "Save Splits" }).dblclick();
        await page.waitForFunction(() => location.pathname === "/transactions" && !document.querySelector("#splits-form"));
        assert.equal(await countOf(page, "SELECT COUNT(*) AS n FROM transaction_splits WHERE transaction_id = 1"), 2);
      }],
    ];
    await runCases(cases);
  });
});

test("a double click pays once: sync, backfill, bank link, top-up", async () => {
  await withPage(async ({ page, context, url }) => {
    await signedInApp(context, page, url);
    service.state().items["ext-one"] = { user_id: user.id, institution_name: "One Bank", demo_transactions: 5 };
    await run(page, "INSERT INTO plaid_items (id, user_id, institution_name, proxy_external_id, item_id, access_token) VALUES (1, 1, 'One Bank', 'ext-one', 'ext-one', 'proxy')");
    await run(page, "INSERT INTO accounts (plaid_item_id, plaid_account_id, name) VALUES (1, 'ext-one-chk', 'Checking')");
    const modal = page.locator("[data-capability-confirm]");
    const confirmCost = async () => {
      await modal.waitFor();
      assert.equal(await modal.count(), 1, "one question");
      await Promise.all([page.waitForEvent("load"), modal.getByRole("button", { name: "Confirm", exact: true }).click()]);
    };

    const cases = [
      ["sync", async () => {
        await goTo(page, "/accounts");
        await page.getByRole("button", { name: "Sync All" }).dblclick();
        await confirmCost();
        await page.waitForSelector("[data-disconnect-item]");
        assert.equal(capabilityCalls("sync_transactions").length, 1);
      }],
      ["backfill", async () => {
        await page.getByRole("button", { name: "Sync from Date" }).click();
        await page.locator("#sync-from-date-submit").dblclick();
        await confirmCost();
        await page.waitForSelector("[data-disconnect-item]");
        assert.equal(capabilityCalls("get_transactions").length, 1);
      }],
      ["bank link", async () => {
        await goTo(page, "/banks/link");
        const popup = context.waitForEvent("page");
        await page.getByRole("button", { name: "Link", exact: true }).dblclick();
        await popup;
        // A second popup would have opened with the second click, before the first one asks the service.
        await waitUntil(() => capabilityCalls("link_session").length > 0);
        assert.equal(context.pages().length, 2);
        for (const p of context.pages().slice(1)) await p.close();
        assert.equal(capabilityCalls("link_session").length, 1);
      }],
      ["developer top-up", async () => {
        await goTo(page, "/billing");
        await page.fill("[data-billing-target=addAmount]", "5");
        const balanceBefore = service.state().users.find((u) => u.id === user.id).balance_cents;
        await page.getByRole("button", { name: "Add Credits (Dev)" }).dblclick();
        await page.waitForFunction(() => document.querySelector("[data-billing-target=addAmount]")?.value === "");
        await page.waitForFunction(() => !document.querySelector("[data-billing-target=addStatus]")?.textContent);
        assert.equal(capabilityCalls("add_credits").length, 1);
        assert.equal(service.state().users.find((u) => u.id === user.id).balance_cents - balanceBefore, 500);
      }],
    ];
    await runCases(cases, () => service.reset());
  });
});
