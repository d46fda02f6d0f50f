// The home screen in headless Chromium on the WASM store.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { withPage, closeAll, openApp as open, pageSql as sql, pageRun as run } from "../../support/browser.js";

after(closeAll);

const currentMonth = (page) => page.evaluate(() => import("slabwork-js").then((k) => k.currentMonth()));
const goTo = (page, path) => page.evaluate((p) => import("/js/router.js").then((r) => r.navigate(p)), path);

test("from the prompt to the month's budget and back to the figures, the income modal and the shortcuts", async () => {
  await withPage(async ({ page, url, logs }) => {
    await open(page, url, "/");
    const month = await currentMonth(page);
    const main = page.locator("#main-content");

    // No budget: the prompt alone, and visiting does not create one.
    await main.locator("text=No budget set up for this month yet.").waitFor();
    assert.equal(await main.locator("#income-modal-btn").count(), 0);
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budgets"))[0].n, 0);

    await page.click("text=Create Budget");
    await page.waitForURL(url(`/budgets/${month}`));
    await page.locator("#budget-month-select").waitFor();
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budgets"))[0].n, 1);

    // Data for the figures: income, a category overspent, a bank item the service knows.
    const [{ id: budget }] = await sql(page, "SELECT id FROM budgets");
    await run(page, "INSERT INTO category_groups (name) VALUES ('Living')");
    await run(page, "INSERT INTO budget_categories (budget_id, category_group_id, name, planned_amount) VALUES (?, 1, 'Food', 100)", [budget]);
    await run(page, "INSERT INTO plaid_items (user_id, institution_name, proxy_external_id, cursor) VALUES (1, 'Bank', 'ext-1', 'c1')");
    await run(page, "INSERT INTO accounts (plaid_item_id, plaid_account_id, name, current_balance) VALUES (1, 'a', 'Checking', 10)");
    const tx = (name, amount, extra = "", values = []) =>
      run(page, `INSERT INTO transactions (account_id, name, amount, date${extra ? ", " + extra : ""}) VALUES (1, ?, ?, ?${values.map(() => ", ?").join("")})`,
        [name, amount, `${month}-02`, ...values]);
    await tx("Salary", -300, "is_income", [1]);
    await tx("Market", 120, "budget_category_id", [1]);
    await tx("Mystery", 15);

    // Back home through the logo's link.
    await page.click("#app-nav [data-navigate='/']");
    await page.waitForURL(url("/"));
    // The budget screen has an Income tile of the same id: wait for the dashboard's own card.
    await main.locator("text=Recent Transactions").waitFor();
    const tiles = await main.locator(".grid").first().locator(":scope > div").allTextContents();
    assert.deepEqual(tiles, ["Income ↗$300.00", "Spent$120.00", "Remaining$180.00", "To Assign$200.00"]);
    assert.match(await main.locator("[role=alert]").textContent(), /⚠ Over budget:\s*Food/);
    const sync = main.locator('[data-controller="plaid-sync"]');
    assert.deepEqual(JSON.parse(await sync.getAttribute("data-plaid-sync-items-value")), [{ proxy_external_id: "ext-1", cursor: "c1" }]);
    assert.equal(await sync.locator("button").textContent(), "Sync Banks");
    assert.equal(await main.locator("text=Connect a Bank").count(), 0);

    // The Income tile opens the month's income list; the backdrop closes it.
    await page.click("#income-modal-btn");
    const modal = page.locator("#modal [role=dialog]");
    await modal.waitFor();
    assert.match(await modal.textContent(), /Salary/i);
    assert.match(await modal.textContent(), /\+\$300\.00/);
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.getElementById("modal").innerHTML === "");

    // Income added since the page was drawn shows at the next click.
    await tx("Bonus", -50, "is_income", [1]);
    await page.click("#income-modal-btn");
    await modal.waitFor();
    assert.match(await modal.textContent(), /Bonus/i);
    await page.click("#modal [data-close-modal]");

    // The unassigned shortcut.
    await page.click("text=1 to assign →");
    await page.waitForURL(url("/transactions/unassigned"));

    // "Full Budget →" leads to the current month.
    await goTo(page, "/");
    await page.click("text=Full Budget →");
    await page.waitForURL(url(`/budgets/${month}`));
    assert.ok(!logs.some((l) => l.startsWith("pageerror")), logs.join("\n"));
  });
});

test("the month's fixture of splits, refunds and marks gives the spending worked out by hand", async () => {
  const { moneyFixture, readDashboard, dashboardByHand } = await import("../../support/money_fixture.js");
  const { formatCurrency } = await import("slabwork-js");
  await withPage(async ({ page, url }) => {
    await open(page, url, "/");
    for (const [text, bind] of moneyFixture(await currentMonth(page))) await run(page, text, bind);
    await goTo(page, "/");
    await page.waitForFunction(readDashboard);
    assert.deepEqual(await page.evaluate(readDashboard), dashboardByHand(formatCurrency));
  });
});
