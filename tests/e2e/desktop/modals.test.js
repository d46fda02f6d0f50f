// Modals and the narrowest window in the real desktop app under Xvfb, with real
// key events (WebDriver key actions): every modal takes the focus, keeps Tab
// inside, closes on Escape and gives the focus back; at the window's smallest
// width a budget row keeps every action.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { Key } from "selenium-webdriver";
import { pageHelpers, signedInHome, startDesktop } from "../../support/desktop.js";
import { modalsOf } from "../../support/modals.js";

let app = null;
let home = null;
let seeded = null;

const { drawn, sql, show, insert, billsThisMonth } = pageHelpers(() => app);
const go = (path) => app.run((p) => import("/js/router.js").then((r) => r.navigate(p)), path);

const press = (...keys) => app.driver.actions({ async: true }).sendKeys(...keys).perform();
const shiftTab = () => app.driver.actions({ async: true }).keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();

const focused = () => app.run(() => {
  const el = document.activeElement;
  return {
    inModal: !!el?.closest("dialog[open]"),
    text: (el?.textContent ?? "").trim().slice(0, 40),
    navigate: el?.getAttribute("data-navigate") ?? null,
    id: el?.id || null,
  };
});

before(async () => {
  home = signedInHome("fern-modals-home-");
  app = await startDesktop({ home });
  await drawn();
  const { month } = await billsThisMonth([["Rent", 900]]);
  const item = await insert("plaid_items", { user_id: 1, institution_name: "Bank", proxy_external_id: "item-1" });
  const account = await insert("accounts", { plaid_item_id: item, plaid_account_id: "a1", name: "Checking" });
  await insert("transactions", { account_id: account, plaid_transaction_id: "t1", name: "Payroll", amount: -1500, date: `${month}-02`, is_income: 1 });
  await insert("transactions", { account_id: account, plaid_transaction_id: "t2", name: "Grocer", amount: 42, date: `${month}-03` });
  await insert("sinking_funds", { user_id: 1, name: "Trip", goal_amount: 500, current_amount: 100 });
  seeded = { month };
});
after(async () => {
  await app?.quit();
  if (home) rmSync(home, { recursive: true, force: true });
});

const MODALS = modalsOf("desktop");

test("every modal takes the focus, keeps Tab inside, closes on Escape and gives the focus back", async () => {
  for (const m of MODALS) {
    await show(m.path(seeded));
    await app.run((s) => { window.answered = undefined; document.querySelector(s).focus(); }, m.opener);
    const before = await focused();
    assert.notEqual(before.text, "", `${m.name}: the opener has the focus`);
    if (m.show) await app.run(m.show);
    else await press(Key.ENTER);
    await app.waitFor(() => document.querySelector("dialog[open]") && document.activeElement?.closest("dialog[open]"));

    for (let i = 0; i < 8; i++) {
      await press(Key.TAB);
      assert.equal((await focused()).inModal, true, `${m.name}: Tab ${i + 1} stays inside`);
    }
    for (let i = 0; i < 8; i++) {
      await shiftTab();
      assert.equal((await focused()).inModal, true, `${m.name}: Shift+Tab ${i + 1} stays inside`);
    }

    await press(Key.ESCAPE);
    await app.waitFor(() => !document.querySelector("dialog[open]"));
    if (m.cancels) assert.equal(await app.waitFor(() => window.answered === false), true, `${m.name}: Escape cancels`);
    else assert.equal(await app.run(() => document.getElementById("modal").innerHTML), "", `${m.name}: the host is empty`);
    await app.waitFor((t) => (document.activeElement?.textContent ?? "").trim().slice(0, 40) === t && document.activeElement !== document.body, {}, before.text);
    assert.deepEqual(await focused(), { ...before, inModal: false }, `${m.name}: the focus is back`);
  }
});

test("a navigation ends an open modal", async () => {
  await go(`/budgets/${seeded.month}`);
  await app.waitFor(() => document.getElementById("income-modal-btn"));
  await app.run(() => document.getElementById("income-modal-btn").click());
  await app.waitFor(() => document.querySelector("dialog[open]"));
  await go("/reports");
  await app.waitFor(() => location.pathname === "/reports" && !document.querySelector("dialog[open]"));
  assert.equal(await app.run(() => document.getElementById("modal").innerHTML), "");
});

test("at the window's smallest width a category's plan can be changed and its edit and delete controls show", async () => {
  const rect = await app.driver.manage().window().getRect();
  await app.driver.manage().window().setRect({ width: 700, height: 600 });
  try {
    await app.waitFor(() => window.innerWidth <= 700);
    await go(`/budgets/${seeded.month}`);
    await app.waitFor(() => document.querySelector("[data-budget-category-target=planned]"));
    const visible = await app.run(() => {
      const row = document.querySelector("[id^=budget_category_]");
      const shown = (el) => !!el && el.getClientRects().length > 0 && Number(getComputedStyle(el.parentElement).opacity) > 0.9;
      return {
        planned: shown(row.querySelector("[data-budget-category-target=planned]")),
        edit: shown(row.querySelector("a[href$='/edit']")),
        remove: shown(row.querySelector("[aria-label^=Delete]")),
      };
    });
    assert.deepEqual(visible, { planned: true, edit: true, remove: true });

    // The plan by keyboard: focus the figure, Enter opens the field, type, Enter saves.
    await app.run(() => document.querySelector("[data-budget-category-target=planned]").focus());
    await press(Key.ENTER);
    await app.waitFor(() => document.activeElement?.matches("[data-budget-category-target=input]"));
    await app.run(() => document.activeElement.select());
    await press("650", Key.ENTER);
    await app.waitFor(() => document.querySelector("[data-budget-category-target=planned]").textContent === "$650.00");
    assert.equal((await sql("SELECT planned_amount FROM budget_categories"))[0].planned_amount, 650);

    // The row's ✕ is reached by keyboard too (the native question it asks is the
    // dialog plugin's; deleting at this width is shown in the browser at 700 px).
    assert.equal(await app.run(() => {
      const remove = document.querySelector("[id^=budget_category_] [aria-label^=Delete]");
      remove.focus();
      return document.activeElement === remove;
    }), true);
  } finally {
    await app.driver.manage().window().setRect({ width: rect.width, height: rect.height });
  }
});
