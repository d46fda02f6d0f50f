// Modals, narrow windows and the navigation menu in headless Chromium, driven by
// real key presses: every modal takes the focus, keeps Tab inside, closes on
// Escape, gives the focus back, and never outlives a navigation.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, pageRun as run, pageSql as sql, withPage } from "../../support/browser.js";
import { modalsOf } from "../../support/modals.js";

after(closeAll);

async function open(page, url, path) {
  await page.goto(url(path));
  await page.waitForSelector("#app-nav");
  await page.waitForFunction(() => !document.querySelector("#main-content")?.textContent.includes("Loading…"));
}

const go = (page, path) => page.evaluate((p) => import("/js/router.js").then((r) => r.navigate(p)), path);
// As a navigation does, and resolves once that screen's action has finished.
const show = (page, path) => page.evaluate(async (p) => {
  const router = await import("/js/router.js");
  history.pushState(null, "", p);
  await router.dispatch(p);
}, path);
const month = (page) => page.evaluate(() => import("slabwork-js").then((k) => k.currentMonth()));

async function insert(page, table, row) {
  const keys = Object.keys(row);
  await run(page, `INSERT INTO ${table} (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`, Object.values(row));
  return (await sql(page, `SELECT MAX(id) AS id FROM ${table}`))[0].id;
}

// A month with a group, a category, an income, a purchase and a bank item with an account.
async function seed(page) {
  const m = await month(page);
  const budget = await insert(page, "budgets", { user_id: 1, month: `${m}-01`, total_income: 0 });
  const group = await insert(page, "category_groups", { name: "Bills", position: 0 });
  await insert(page, "budget_categories", { budget_id: budget, category_group_id: group, name: "Rent", planned_amount: 900 });
  const item = await insert(page, "plaid_items", { user_id: 1, institution_name: "Bank", proxy_external_id: "item-1" });
  const account = await insert(page, "accounts", { plaid_item_id: item, plaid_account_id: "a1", name: "Checking" });
  await insert(page, "transactions", {
    account_id: account, plaid_transaction_id: "t1", name: "Payroll", amount: -1500, date: `${m}-02`, is_income: 1,
  });
  await insert(page, "transactions", { account_id: account, plaid_transaction_id: "t2", name: "Grocer", amount: 42, date: `${m}-03` });
  return { month: m, group };
}

// Where the focus is, as a short description the assertions can compare.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return {
    inModal: !!el?.closest("dialog[open]"),
    tag: el?.tagName,
    text: (el?.textContent ?? "").trim().slice(0, 40),
    navigate: el?.getAttribute("data-navigate"),
    id: el?.id || null,
  };
});
const openDialogs = (page) => page.evaluate(() => document.querySelectorAll("dialog[open]").length);

const MODALS = modalsOf("browser");

test("every modal takes the focus, keeps Tab inside, closes on Escape and gives the focus back", async () => {
  await withPage(async ({ page, url }) => {
    await open(page, url, "/");
    const s = await seed(page);
    for (const m of MODALS) {
      await show(page, m.path(s));
      const opener = page.locator(m.opener).first();
      await opener.waitFor();
      await opener.focus();
      await page.waitForFunction((sel) => document.activeElement?.matches(sel), m.opener);
      await page.evaluate(() => { window.answered = undefined; });
      const before = await focused(page);
      if (m.show) await page.evaluate(m.show);
      else await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector("dialog[open]"), null, { timeout: 10000 })
        .catch((err) => { throw new Error(`${m.name}: no modal opened (${err.message})`); });
      assert.equal((await focused(page)).inModal, true, `${m.name}: the focus moves into the modal`);

      // Twelve Tabs and Shift+Tabs wrap around inside; nothing behind is reached.
      for (const key of [...Array(12).fill("Tab"), ...Array(12).fill("Shift+Tab")]) {
        await page.keyboard.press(key);
        assert.equal((await focused(page)).inModal, true, `${m.name}: ${key} stays inside`);
      }

      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector("dialog[open]"));
      if (m.cancels) await page.waitForFunction(() => window.answered === false).catch(() => assert.fail(`${m.name}: Escape cancels`));
      else assert.equal(await page.innerHTML("#modal"), "", `${m.name}: the host is empty`);
      // The screen under a form's modal is drawn again: the focus goes to the new opener.
      await page.waitForFunction((b) => {
        const el = document.activeElement;
        return el && el !== document.body && (el.textContent ?? "").trim().slice(0, 40) === b.text;
      }, before);
      const after = await focused(page);
      assert.deepEqual({ ...after, inModal: undefined }, { ...before, inModal: undefined }, `${m.name}: focus returns`);
    }
  });
});

test("Enter on a question that charges money answers Cancel: the focus starts there", async () => {
  await withPage(async ({ page, url }) => {
    await open(page, url, "/");
    for (const m of MODALS.filter((x) => x.cancels)) {
      await page.evaluate(() => { window.answered = undefined; });
      await page.evaluate(m.show);
      await page.waitForFunction(() => document.activeElement?.closest("dialog[open]"));
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => !document.querySelector("dialog[open]"));
      await page.waitForFunction(() => window.answered === false).catch(() => assert.fail(`${m.name}: Enter answers No`));
    }
  });
});

test("Tab, Tab, Enter inside the Income modal never follows a link behind it; a navigation ends any modal", async () => {
  await withPage(async ({ page, url }) => {
    await open(page, url, "/");
    const s = await seed(page);
    await go(page, `/budgets/${s.month}`);
    await page.locator("#income-modal-btn").focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector("dialog[open]");
    for (const key of ["Tab", "Tab", "Enter"]) await page.keyboard.press(key);
    // Enter on the close control closes it; the page stays the month budget.
    assert.equal(new URL(page.url()).pathname, `/budgets/${s.month}`);

    // Back, a script's navigation, and the cost confirmation (which answers No).
    for (const leave of [
      () => page.goBack(),
      () => go(page, "/reports"),
    ]) {
      await go(page, `/budgets/${s.month}`);
      await page.locator("#income-modal-btn").click();
      await page.waitForSelector("dialog[open]");
      await leave();
      await page.waitForFunction(() => !location.pathname.startsWith("/budgets/"));
      await page.waitForFunction(() => !document.querySelector("dialog[open]"));
      assert.equal(await page.innerHTML("#modal"), "");
    }
    await page.evaluate(() => import("/js/capability_confirm.js").then((m) => { window.answer = m.confirmTopUp(500); }));
    await page.waitForSelector("dialog[open]");
    await go(page, "/data");
    assert.equal(await page.evaluate(() => window.answer), false);
    assert.equal(await openDialogs(page), 0);
    // The New Category form's close callback does not run on a navigation.
    await go(page, `/budget_categories/new?budget_id=1&category_group_id=${s.group}`);
    await page.waitForSelector("dialog[open] #new-category-form");
    await go(page, "/reports");
    await page.waitForFunction(() => document.querySelector("#main-content")?.textContent.includes("Reports"));
    assert.equal(new URL(page.url()).pathname, "/reports");
    assert.equal(await openDialogs(page), 0);
  });
});

for (const width of [420, 700]) {
  test(`at ${width} px a category's plan can be changed and the category deleted`, async () => {
    await withPage(async ({ page, url }) => {
      await open(page, url, "/");
      const s = await seed(page);
      await go(page, `/budgets/${s.month}`);
      const row = page.locator("[id^=budget_category_]").first();
      await row.waitFor();
      const planned = row.locator("[data-budget-category-target=planned]");
      assert.equal(await planned.isVisible(), true);
      assert.equal(await row.getByText("Spent", { exact: true }).isVisible(), true);
      await planned.click();
      await row.locator("[data-budget-category-target=input]").fill("750");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector("[data-budget-category-target=planned]")?.textContent === "$750.00");
      assert.equal((await sql(page, "SELECT planned_amount FROM budget_categories"))[0].planned_amount, 750);

      // ✎ and ✕ show without a pointer over the row.
      const edit = row.locator("a:text-is('✎')");
      assert.equal(await edit.isVisible(), true);
      assert.ok(Number(await edit.evaluate((el) => getComputedStyle(el.parentElement).opacity)) > 0.9);
      page.once("dialog", (d) => d.accept());
      await row.getByRole("button", { name: "Delete" }).click();
      await page.waitForFunction(() => !document.querySelector("[id^=budget_category_]"));
      assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budget_categories"))[0].n, 0);
    }, { context: { viewport: { width, height: 800 } } });
  });
}

test("at 420 px choosing a page in the menu closes it", async () => {
  await withPage(async ({ page, url }) => {
    await open(page, url, "/");
    const menu = page.locator("[data-nav-target=menu]");
    for (const label of ["Reports", "Budget", "Data"]) {
      await page.getByRole("button", { name: "Menu" }).click();
      assert.equal(await menu.isVisible(), true);
      await menu.getByText(label, { exact: true }).click();
      await page.waitForFunction(() => document.querySelector("#main-content")?.textContent.trim() !== "");
      assert.equal(await menu.isVisible(), false, `${label}: the menu is closed`);
    }
  }, { context: { viewport: { width: 420, height: 800 } } });
});
