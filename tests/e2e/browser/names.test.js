// What a screen reader hears, in Chromium: axe-core's naming rules find no
// unnamed modal, bar, button or link on the screens with data, and the controls
// that every row repeats say which row they act on.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { closeAll, openApp, pageRun as run, pageSql as sql, withPage } from "../../support/browser.js";

after(closeAll);

// Evaluated through the driver rather than added as an inline script, which the
// site's policy would refuse.
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const RULES = ["aria-dialog-name", "aria-progressbar-name", "button-name", "link-name"];

const show = (page, path) => page.evaluate(async (p) => {
  const router = await import("/js/router.js");
  history.pushState(null, "", p);
  await router.dispatch(p);
}, path);

async function insert(page, table, row) {
  const keys = Object.keys(row);
  await run(page, `INSERT INTO ${table} (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`, Object.values(row));
  return (await sql(page, `SELECT MAX(id) AS id FROM ${table}`))[0].id;
}

// Two groups, an overspent category and others, each kind of transaction row
// (plain, split, income, transfer), two funds and two banks.
async function seed(page) {
  const month = await page.evaluate(() => import("slabwork-js").then((k) => k.currentMonth()));
  const day = (d) => `${month}-${String(d).padStart(2, "0")}`;
  const budget = await insert(page, "budgets", { user_id: 1, month: `${month}-01`, total_income: 0 });
  const food = await insert(page, "category_groups", { name: "Food", position: 0 });
  const bills = await insert(page, "category_groups", { name: "Bills", position: 1 });
  const category = (group, name, planned_amount) =>
    insert(page, "budget_categories", { budget_id: budget, category_group_id: group, name, planned_amount });
  const groceries = await category(food, "Groceries", 35);
  const dining = await category(food, "Dining", 90);
  const utilities = await category(bills, "Utilities", 120);
  await category(bills, "Rent", 0);
  const item = await insert(page, "plaid_items", { user_id: 1, institution_name: "First Bank", proxy_external_id: "item-1" });
  const account = await insert(page, "accounts", { plaid_item_id: item, plaid_account_id: "a1", name: "Checking" });
  const tx = (row) => insert(page, "transactions", { account_id: account, plaid_transaction_id: `t${row.name}`, ...row });
  await tx({ name: "Corner Shop", amount: 38.99, date: day(3), budget_category_id: groceries });
  await tx({ name: "Electric", amount: 22.4, date: day(4), budget_category_id: utilities });
  await tx({ name: "Water", amount: 18, date: day(5) });
  const split = await tx({ name: "Target Run", amount: 120, date: day(6) });
  await insert(page, "transaction_splits", { transaction_id: split, budget_category_id: groceries, amount: 80 });
  await insert(page, "transaction_splits", { transaction_id: split, budget_category_id: dining, amount: 40 });
  await tx({ name: "Payroll", amount: -1500, date: day(1), is_income: 1 });
  await tx({ name: "To Savings", amount: 200, date: day(2), untracked: 1 });
  await insert(page, "sinking_funds", { user_id: 1, name: "Trip", goal_amount: 500, current_amount: 100 });
  // A second of each kind of card, so a name that leaves out whose it is repeats.
  await insert(page, "sinking_funds", { user_id: 1, name: "Car", goal_amount: 900, current_amount: 0 });
  await insert(page, "plaid_items", { user_id: 1, institution_name: "Second Bank", proxy_external_id: "item-2" });
  return { month };
}

async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  return page.evaluate(async (rules) => {
    const result = await window.axe.run(document, { runOnly: { type: "rule", values: rules }, resultTypes: ["violations"] });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.html.slice(0, 160)}`));
  }, RULES);
}

// The names Chromium gives the page's controls and bars, from its own accessibility tree.
async function accessibleNames(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes
    .filter((n) => !n.ignored && ["button", "link", "combobox", "progressbar", "dialog"].includes(n.role?.value))
    .map((n) => ({ role: n.role.value, name: n.name?.value ?? "" }));
}

const named = (names, role) => names.filter((n) => n.role === role).map((n) => n.name);
const repeated = (list) => list.filter((name, i) => list.indexOf(name) !== i);

const SCREENS = [
  {
    name: "the budget month",
    path: (s) => `/budgets/${s.month}`,
    modal: "#income-modal-btn",
    expect: {
      button: ["Delete Groceries", "Planned for Groceries, $35.00", "Planned for Rent, $0.00", "Delete Utilities"],
      link: ["Edit Groceries", "Edit group Food", "+ Category in Bills"],
      progressbar: ["$118.99 of $35.00, over budget", "$40.00 of $90.00", "$22.40 of $120.00"],
    },
  },
  {
    name: "the dashboard",
    path: () => "/",
    modal: "#income-modal-btn",
    expect: { progressbar: ["$118.99 of $35.00, over budget", "$100.00 of $500.00"] },
  },
  {
    name: "the transaction list",
    path: () => "/transactions",
    modal: "[data-action='click->transaction-edit-date#open']",
    expect: {
      button: [(s) => `Move date of Electric on ${s.date(4)}`, (s) => `Mark Water on ${s.date(5)} as income`,
        (s) => `Unmark Payroll on ${s.date(1)} as income`, (s) => `Unmark To Savings on ${s.date(2)} as a transfer`],
      link: [(s) => `Split Electric on ${s.date(4)}`, (s) => `Change split of Target Run on ${s.date(6)}`],
      combobox: [(s) => `Category of Water on ${s.date(5)}`],
    },
  },
  {
    name: "the sinking funds",
    path: () => "/sinking_funds",
    ready: "[data-action-delete-fund]",
    expect: { button: ["Delete Trip", "Delete Car", "+ Add to Trip", "− Use from Car"] },
  },
  {
    name: "the connected accounts",
    path: () => "/accounts",
    modal: "[data-action='click->plaid-sync#openSyncFromDate']",
    expect: { button: ["Disconnect First Bank", "Disconnect Second Bank"] },
  },
];

test("the naming rules report nothing on the budget, the dashboard, the transactions, the funds and the banks, with a modal open too", async () => {
  await withPage(async ({ page, url }) => {
    await openApp(page, url, "/");
    const s = await seed(page);
    const dates = await page.evaluate((m) => import("slabwork-js").then((k) =>
      [...Array(7).keys()].map((d) => k.formatDate(`${m}-${String(d).padStart(2, "0")}`))), s.month);
    s.date = (d) => dates[d];
    for (const screen of SCREENS) {
      await show(page, screen.path(s));
      await page.waitForSelector(screen.modal ?? screen.ready);
      assert.deepEqual(await axeViolations(page), [], `${screen.name}: axe`);

      const names = await accessibleNames(page);
      for (const [role, wanted] of Object.entries(screen.expect)) {
        const have = named(names, role);
        for (const w of wanted) {
          const name = typeof w === "function" ? w(s) : w;
          assert.ok(have.includes(name), `${screen.name}: no ${role} named ${JSON.stringify(name)} in ${JSON.stringify(have)}`);
        }
      }
      // No two controls on the screen share a name: each row's say whose they are.
      for (const role of ["button", "link", "combobox"]) {
        assert.deepEqual(repeated(named(names, role)), [], `${screen.name}: ${role}s named alike`);
      }

      if (!screen.modal) continue;
      await page.locator(screen.modal).first().click();
      const dialog = page.locator("dialog[open] [role=dialog]");
      await dialog.waitFor();
      assert.deepEqual(await axeViolations(page), [], `${screen.name} with its modal open: axe`);
      // The title shows in capitals, and Chromium names it as it shows.
      const title = (await dialog.locator("h2").textContent()).toUpperCase();
      const dialogs = named(await accessibleNames(page), "dialog").map((n) => n.toUpperCase());
      assert.ok(dialogs.length > 0 && dialogs.every((n) => n === title), `${screen.name}: ${JSON.stringify(dialogs)} for ${title}`);
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector("dialog[open]"));
    }

    // A plan changed in place: its figure's name and its bar's follow the new amount.
    await show(page, `/budgets/${s.month}`);
    const row = page.locator("[id^=budget_category_]", { hasText: "Groceries" });
    await row.locator("[data-budget-category-target=planned]").click();
    await row.locator("[data-budget-category-target=input]").fill("150");
    await page.keyboard.press("Enter");
    await row.getByRole("button", { name: "Planned for Groceries, $150.00", exact: true }).waitFor();
    await row.getByRole("progressbar", { name: "$118.99 of $150.00", exact: true }).waitFor();

    // The cost confirmation, built apart from the view kit, is named by its title too.
    await page.evaluate(() => import("/js/capability_confirm.js").then((m) => {
      window.answer = m.confirmCapability({ quote: async () => ({ raw_cost_cents: 4, markup_cents: 2, total_charged_cents: 6 }) }, "get_transactions");
    }));
    await page.waitForSelector("dialog[open] [role=dialog]");
    assert.deepEqual(await axeViolations(page), [], "the cost confirmation: axe");
    const strip = await page.evaluate(() => document.querySelector("dialog[open] [role=dialog]").firstElementChild.textContent.toUpperCase());
    const dialogs = named(await accessibleNames(page), "dialog").map((n) => n.toUpperCase());
    assert.ok(dialogs.length > 0 && dialogs.every((n) => n === strip), `${JSON.stringify(dialogs)} for ${strip}`);
  });
});
