// The screens' figures agree and no money vanishes, in headless Chromium on the WASM store.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { withPage, closeAll, openApp as open, pageSql as sql, pageRun as run } from "../../support/browser.js";
import { SPENT_BY_HAND, UNASSIGNED, moneyFixture } from "../../support/money_fixture.js";
import { expectedPerField, typeEveryAmount } from "../../support/typed_amounts.js";

after(closeAll);

const currentMonth = (page) => page.evaluate(() => import("slabwork-js").then((k) => k.currentMonth()));
const goTo = (page, path) => page.evaluate((p) => import("/js/router.js").then((r) => r.navigate(p)), path);
const money = (n) => `${n < 0 ? "-" : ""}$${Math.abs(n).toLocaleString("en-US", { minimumFractionDigits: 2 })}`;
const errors = (logs) => logs.filter((l) => l.startsWith("pageerror") || l.startsWith("error"));

async function withFixture(page, url) {
  await open(page, url, "/");
  const month = await currentMonth(page);
  for (const [text, bind] of moneyFixture(month)) await run(page, text, bind);
  return month;
}

const chartData = (page, id) => page.evaluate((canvasId) => {
  const chart = window.Chart.getChart(document.getElementById(canvasId));
  return chart ? { labels: chart.data.labels, data: chart.data.datasets[0].data } : null;
}, id);

test("deposits a bank sync brings without a category leave Reports and the dashboard's Spent as they were", async () => {
  await withPage(async ({ page, url, logs }) => {
    const month = await withFixture(page, url);
    // As the sync writes them: unassigned and not marked as income.
    await page.evaluate(async (m) => {
      const { Transaction } = await import("/js/mvc/models/transaction.js");
      const bank = { account_id: 1, merchant_name: null, pending: 0, plaid_category: null };
      await Transaction.upsertByPlaidId("dep-1", { ...bank, name: "PAYROLL DEPOSIT", amount: -2100, date: `${m}-10` });
      await Transaction.upsertByPlaidId("dep-2", { ...bank, name: "PAYROLL DEPOSIT", amount: -1780.66, date: `${m}-11` });
    }, month);

    await goTo(page, "/reports");
    await page.waitForFunction(() => document.getElementById("trend-chart") && window.Chart.getChart(document.getElementById("trend-chart")));
    const total = SPENT_BY_HAND.Groceries + SPENT_BY_HAND.Dining + SPENT_BY_HAND.Home;
    const bars = await chartData(page, "spending-chart");
    assert.deepEqual(bars, {
      labels: ["Groceries", "Dining", "Unassigned", "Home"],
      data: [SPENT_BY_HAND.Groceries, SPENT_BY_HAND.Dining, UNASSIGNED.amount, SPENT_BY_HAND.Home],
    });
    assert.equal((await chartData(page, "trend-chart")).data.at(-1), total + UNASSIGNED.amount);
    const merchants = await page.locator(".card", { hasText: "Top Merchants" }).textContent();
    assert.doesNotMatch(merchants, /PAYROLL DEPOSIT/);
    assert.match(merchants, /1Market\$120\.00/);

    await goTo(page, "/");
    const spent = page.locator("#main-content .grid > div", { hasText: "Spent" }).first();
    await spent.waitFor();
    assert.match(await spent.textContent(), new RegExp(`Spent\\s*${money(total).replace("$", "\\$")}`));
    assert.deepEqual(errors(logs), []);
  });
});

test("the drawer's header shows the row's Spent and dates its rows as every screen does", async () => {
  await withPage(async ({ page, url, logs }) => {
    const month = await withFixture(page, url);
    await run(page, "INSERT INTO transactions (account_id, name, amount, date, budget_category_id) VALUES (1, 'Bakery', 4.25, '2026-12-24', 1)");
    await goTo(page, `/budgets/${month}`);
    const row = page.locator("#budget_category_1");
    await row.waitFor();
    const rowSpent = (await row.locator("[data-budget-category-spent]").innerText()).trim();
    assert.equal(rowSpent, money(SPENT_BY_HAND.Groceries + 4.25));

    await row.locator("[data-budget-category-name]").click();
    const drawer = row.locator("[data-budget-category-target=drawer]");
    await drawer.locator("text=spent").waitFor();
    assert.match(await drawer.textContent(), new RegExp(`${rowSpent.replace("$", "\\$")} spent`));
    assert.match(await drawer.textContent(), /Dec 24, 2026/);
    const dates = await drawer.locator("p.text-xs").allTextContents();
    assert.ok(dates.every((d) => /^[A-Z][a-z]{2} \d{1,2}, \d{4}$/.test(d)), dates.join(" | "));
    assert.deepEqual(errors(logs), []);
  });
});

test("recent rows name their own category of any month, and a transfer as a transfer", async () => {
  await withPage(async ({ page, url, logs }) => {
    await withFixture(page, url);
    await run(page, "INSERT INTO budgets (id, user_id, month, total_income) VALUES (2, 1, '2099-01-01', 0)");
    await run(page, "INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (9, 2, 1, 'Future Groceries', 0)");
    // Dated ahead, so both are among the newest eight.
    await run(page, "INSERT INTO transactions (account_id, name, amount, date, budget_category_id) VALUES (1, 'Next year shop', 5, '2099-01-05', 9)");
    await run(page, "INSERT INTO transactions (account_id, name, amount, date, untracked) VALUES (1, 'To brokerage', 50, '2099-01-04', 1)");
    await goTo(page, "/");
    const card = page.locator(".card", { hasText: "Recent Transactions" });
    await card.locator("text=Next year shop").waitFor();
    const lines = await card.locator("p.text-xs").allTextContents();
    assert.equal(lines[0], "Jan 5, 2099 · Future Groceries");
    assert.equal(lines[1], "Jan 4, 2099 · ↔ Transfer");
    assert.deepEqual(errors(logs), []);
  });
});

test("a category deleted from its row: the question counts what it holds, which then waits to be assigned again", async () => {
  await withPage(async ({ page, url, logs }) => {
    const month = await withFixture(page, url);
    await goTo(page, `/budgets/${month}`);
    const row = page.locator("#budget_category_2");
    await row.hover();
    const asked = new Promise((resolve) => page.once("dialog", async (d) => { resolve(d.message()); await d.accept(); }));
    await row.locator("button", { hasText: "✕" }).click();
    assert.equal(await asked, "Delete Dining? It holds 1 transaction and 2 split parts. They become unassigned, to be assigned again.");
    await row.waitFor({ state: "detached" });

    // The badge, the filter and the dashboard all count them.
    await goTo(page, "/transactions?unassigned=1");
    await page.locator("text=4 unassigned").waitFor();
    const ids = await page.$$eval("#transactions-list [data-transaction-id]", (cards) => cards.map((c) => Number(c.dataset.transactionId)));
    assert.deepEqual(ids, [9, 8, 4, 2]);

    // The refund that was Dining's is assigned again from its card.
    const card = page.locator('#transactions-list [data-transaction-id="4"]');
    assert.equal(await card.locator("select").inputValue(), "");
    await card.locator("select").selectOption({ label: "Groceries" });
    await page.locator("text=3 unassigned").waitFor();
    assert.equal((await sql(page, "SELECT budget_category_id AS c FROM transactions WHERE id = 4"))[0].c, 1);
    await goTo(page, "/");
    await page.locator("text=3 to assign →").waitFor();
    assert.deepEqual(errors(logs), []);
  });
});

const monthBefore = (month) => {
  const [y, m] = month.split("-").map(Number);
  return m === 1 ? `${y - 1}-12` : `${y}-${String(m - 1).padStart(2, "0")}`;
};
const drawerOf = async (page, id) => {
  const row = page.locator(`#budget_category_${id}`);
  await row.locator("[data-budget-category-name]").click();
  const drawer = row.locator("[data-budget-category-target=drawer]");
  await drawer.locator("text=spent").waitFor();
  return drawer;
};
const shownSpent = async (page, id) => (await page.locator(`#budget_category_${id} [data-budget-category-spent]`).innerText()).replace(/^Spent\s*/, "").trim();

// One month's Utilities on its budget, in its drawer and in Reports' bars;
// answers Reports' trend.
async function utilitiesOf(page, month, id, spent, { electric }) {
  await goTo(page, `/budgets/${month}`);
  await page.locator(`#budget_category_${id}`).waitFor();
  assert.equal(await shownSpent(page, id), `$${spent}`);
  const drawer = await drawerOf(page, id);
  assert.ok((await drawer.textContent()).includes(`$${spent} spent`), `${month}'s drawer says $${spent} spent`);
  assert.equal((await drawer.textContent()).includes("Electric"), electric, `${month}'s drawer lists Electric`);
  await goTo(page, `/reports?month=${month}`);
  await page.waitForFunction((m) => window.Chart?.getChart(document.getElementById("trend-chart"))?.data.labels.length === 6 &&
    document.getElementById("report-month-picker")?.value === m, month);
  assert.deepEqual(await chartData(page, "spending-chart"), { labels: ["Utilities"], data: [Number(spent)] });
  return (await chartData(page, "trend-chart")).data;
}

test("a date moved from its card into the next month counts there on every screen, and no longer in its old month", async () => {
  await withPage(async ({ page, url, logs }) => {
    await open(page, url, "/");
    const later = await currentMonth(page);
    const earlier = monthBefore(later);
    for (const text of [
      "INSERT INTO category_groups (id, name, position) VALUES (1, 'Bills', 0)",
      `INSERT INTO budgets (id, user_id, month, total_income) VALUES (1, 1, '${earlier}-01', 0), (2, 1, '${later}-01', 0)`,
      "INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (1, 1, 1, 'Utilities', 100), (2, 2, 1, 'Utilities', 100)",
      "INSERT INTO plaid_items (id, user_id, institution_name) VALUES (1, 1, 'First Bank')",
      "INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name, account_type) VALUES (1, 1, 'chk', 'Checking', 'depository')",
      `INSERT INTO transactions (id, account_id, name, amount, date, budget_category_id) VALUES
         (10, 1, 'Electric', 22.4, '${earlier}-28', 1), (11, 1, 'Water', 30, '${earlier}-10', 1), (12, 1, 'Gas', 50, '${later}-05', 2)`,
    ]) await run(page, text);

    await goTo(page, `/transactions?month=${earlier}`);
    const card = page.locator('#transactions-list [data-transaction-id="10"]');
    await card.locator("[data-action='click->transaction-edit-date#open']").click();
    await page.fill("#edit-date-input", `${later}-03`);
    await page.click("#edit-date-submit");
    await card.waitFor({ state: "detached" });

    // The earlier month: its Utilities, drawer and Reports leave the row out.
    assert.equal((await utilitiesOf(page, earlier, 1, "30.00", { electric: false })).at(-1), 30);

    // The later month: its Utilities counts it, as do its drawer, Reports and the dashboard.
    assert.deepEqual((await utilitiesOf(page, later, 2, "72.40", { electric: true })).slice(-2), [30, 72.4]);
    await goTo(page, "/");
    const spent = page.locator("#main-content .grid > div", { hasText: "Spent" }).first();
    await spent.waitFor();
    assert.match(await spent.textContent(), /Spent\s*\$72\.40/);
    assert.equal((await sql(page, "SELECT budget_category_id AS c FROM transactions WHERE id = 10"))[0].c, 2);
    assert.deepEqual(errors(logs), []);
  });
});

test("a category's drawer and page list the same rows with the same signs, adding up to the header", async () => {
  await withPage(async ({ page, url, logs }) => {
    const month = await withFixture(page, url);
    const figures = (texts) => texts.map((t) => Number(/-?\$[\d,.]+/.exec(t)[0].replace(/[$,]/g, "")));
    const sum = (ns) => Math.round(ns.reduce((s, n) => s + n, 0) * 100) / 100;
    await goTo(page, `/budgets/${month}`);
    await page.locator("#budget_category_1").waitFor();
    const drawer = await drawerOf(page, 1);
    const spent = new RegExp(`${money(SPENT_BY_HAND.Groceries).replace("$", "\\$")} spent`);
    assert.match(await drawer.textContent(), spent);
    const boxes = await drawer.locator(".bg-white").evaluateAll((els) =>
      els.map((e) => [e.querySelector("p").textContent, e.querySelector("span.shrink-0").textContent]));

    await goTo(page, "/budget_categories/1");
    await page.locator("#transactions-list").waitFor();
    const rows = await page.locator("#transactions-list > div").evaluateAll((els) =>
      els.map((e) => [e.querySelector("p").textContent, e.querySelector(".text-right").textContent]));
    // Spending positive, a refund (here a split's part of one) negative, on both.
    assert.deepEqual(rows, boxes);
    const amounts = rows.map(([, shown]) => shown);
    assert.ok(amounts.includes("-$30.00 of $60.00"), amounts.join(" | "));
    assert.ok(amounts.includes("$20.00 of $42.50"), amounts.join(" | "));
    assert.equal(sum(figures(amounts)), SPENT_BY_HAND.Groceries);
    assert.match(await page.textContent(".card-header"), spent);
    assert.deepEqual(errors(logs), []);
  });
});

test("every amount field takes the same keys as the same amount, or refuses them with the same reason", async () => {
  await withPage(async ({ page, url, logs }) => {
    await open(page, url, "/");
    const month = await currentMonth(page);
    const ui = {
      show: async (path) => {
        await goTo(page, path);
        await page.waitForFunction(() => !document.querySelector("#main-content")?.textContent.includes("Loading…"));
      },
      type: async (css, text) => {
        const field = page.locator(css);
        await field.fill("");
        await field.pressSequentially(text);
      },
      press: (css, key) => page.locator(css).press(key),
      click: (css) => page.locator(css).click(),
      waitFor: async (fn, arg) => (await page.waitForFunction(fn, arg)).jsonValue(),
      sql: (text, bind) => sql(page, text, bind),
      run: (text, bind) => run(page, text, bind),
    };
    assert.deepEqual(await typeEveryAmount(ui, month), expectedPerField());
    assert.deepEqual(errors(logs), []);
  });
});
