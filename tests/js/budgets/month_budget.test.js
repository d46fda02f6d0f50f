import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { anAccount, addBudget, addCategory, addGroup, addTransaction, addSplit, rows, sql } from "../models/fixtures.js";
import { stubPage } from "./page_stub.js";
import { BudgetsController, currentUserId } from "/js/mvc/controllers/budgets_controller.js";
import { show } from "/js/mvc/views/budgets/show.js";
import { incomeModal } from "/js/mvc/views/budgets/income_modal.js";

beforeEach(async () => {
  await freshDb();
  localStorage.clear();
});

const TAG = /<(?:[^>"']|"[^"]*"|'[^']*')*>/g;

// The text of the element with this id, tags stripped.
function textOf(html, id) {
  const start = html.indexOf(`id="${id}"`);
  assert.notEqual(start, -1, `no #${id}`);
  return html.slice(start).replace(TAG, " ").replace(/\s+/g, " ");
}

function tile(html, label) {
  // The tiles are the statGrid's three cells, in order.
  const cells = [...html.matchAll(/<div class="border-2 border-black (bg-[a-z0-9-]+) p-4">(.*?)<\/div>(?=<div class="border-2|<\/div>)/g)];
  const cell = cells.find((c) => c[2].includes(label));
  assert.ok(cell, `tile ${label}`);
  return { bg: cell[1], html: cell[2], text: cell[2].replace(TAG, "").trim() };
}

test("one render reads the month: figures, groups by name, rows with spent and left", async () => {
  const acct = await anAccount();
  const food = await addGroup({ name: "Food" });
  const bills = await addGroup({ name: "Bills" });
  const gone = await addGroup({ name: "Gone" });
  const budget = await addBudget({ month: "2025-02-01", total_income: 50 });
  const rent = await addCategory({ budget_id: budget, category_group_id: bills, name: "Rent", planned_amount: 1000 });
  const groceries = await addCategory({ budget_id: budget, category_group_id: food, name: "Groceries", planned_amount: 200, emoji: "🛒" });
  await addCategory({ budget_id: budget, category_group_id: gone, name: "Orphan", planned_amount: 999 });
  await sql("DELETE FROM category_groups WHERE id = ?", [gone]);

  // Spent: a direct purchase, a refund, and one split of a larger transaction.
  await addTransaction({ account_id: acct, budget_category_id: groceries, amount: 80, date: "2025-02-03" });
  await addTransaction({ account_id: acct, budget_category_id: groceries, amount: -5, date: "2025-02-04" });
  const split = await addTransaction({ account_id: acct, amount: 300, date: "2025-02-05" });
  await addSplit({ transaction_id: split, budget_category_id: rent, amount: 1200 });
  // Income: the last day counts, the next month's first day does not.
  await addTransaction({ account_id: acct, is_income: 1, amount: -1000, date: "2025-02-28" });
  await addTransaction({ account_id: acct, is_income: 1, amount: -700, date: "2025-03-01" });

  const page = stubPage("/budgets/2025-02");
  await new BudgetsController().show({ month: "2025-02" });
  const html = page.html;

  assert.equal(tile(html, "Income").text, "Income ↗$1,050.00");
  assert.equal(tile(html, "Assigned").text, "Assigned$1,200.00");
  const toAssign = tile(html, "To Assign");
  assert.equal(toAssign.bg, "bg-red-500");
  assert.match(toAssign.html, /text-white">To Assign/);
  assert.match(toAssign.text, /-\$150\.00$/);

  // Bills before Food (by name); the deleted group's category is nowhere.
  assert.ok(html.indexOf('id="group_' + bills) < html.indexOf('id="group_' + food));
  assert.ok(!html.includes("Orphan"));
  assert.ok(!html.includes("Copy from"), "the month has categories");

  const rentRow = textOf(html, `budget_category_${rent}`);
  assert.match(rentRow, /RENT|Rent/);
  // Each figure carries its label, which only narrow windows show.
  assert.match(rentRow, /Planned \$1,000\.00 Spent \$1,200\.00 Left -\$200\.00/);
  assert.match(html, new RegExp(`id="budget_category_${rent}"[\\s\\S]*?text-red-600">(?:<span[^>]*>Left</span>)?-\\$200\\.00`));
  assert.match(textOf(html, `budget_category_${groceries}`), /🛒 Groceries Planned \$200\.00 Spent \$75\.00 Left \$125\.00/);

  // The month select: ten months around the shown one, the shown one selected.
  const values = [...html.matchAll(/<option value="([^"]+)"( selected)?>([^<]+)</g)].map((m) => [m[3], m[1], !!m[2]]);
  assert.equal(values.length, 10);
  assert.deepEqual(values[0], ["August 2024", "2024-08", false]);
  assert.deepEqual(values[6], ["February 2025", "2025-02", true]);
  assert.deepEqual(values[9], ["May 2025", "2025-05", false]);
  assert.match(html, /href="\/budgets\/2025-01"/);
  assert.match(html, /href="\/budgets\/2025-03"/);
});

test("a month with no budget gets one under the signed-in user, and offers the copy link", async () => {
  const food = await addGroup({ name: "Food" });
  const december = await addBudget({ month: "2024-12-01" });
  await addCategory({ budget_id: december, category_group_id: food, name: "Groceries", planned_amount: 5 });
  const cases = [[null, 1], ['{"id":42}', 42], ["{}", 1], ["not json", 1]];
  for (const [stored, expected] of cases) {
    if (stored === null) localStorage.removeItem("qvx_user");
    else localStorage.setItem("qvx_user", stored);
    assert.equal(currentUserId(), expected, String(stored));
  }

  localStorage.setItem("qvx_user", '{"id":42}');
  const page = stubPage("/budgets/2025-01");
  await new BudgetsController().show({ month: "2025-01" });
  assert.deepEqual(await rows("SELECT month, user_id, total_income FROM budgets WHERE month = '2025-01-01'"), [
    { month: "2025-01-01", user_id: 42, total_income: 0 },
  ]);
  assert.match(page.html, /data-navigate="\/budget_categories\/copy_from\?month=2025-01&amp;from_month=2024-12"[^>]*>Copy from December 2024</);
  assert.match(page.html, /No categories yet\./);
  // Income 0 and nothing assigned: the settled tile.
  const toAssign = tile(page.html, "To Assign");
  assert.equal(toAssign.bg, "bg-yellow-400");
  assert.equal(toAssign.text, "To Assign$0.00 ✓");
});

test("without categories in the month before, the copy link gives way to a note saying so", async () => {
  const food = await addGroup({ name: "Food" });
  // March: no budget at all; May: a budget (made by a visit) with no categories; July: only a category
  // whose group was deleted, which a copy would not show.
  await addBudget({ month: "2025-05-01" });
  await addCategory({ budget_id: await addBudget({ month: "2025-07-01" }), category_group_id: food + 1, name: "Orphan" });
  for (const [month, before] of [["2025-04", "March 2025"], ["2025-06", "May 2025"], ["2025-08", "July 2025"]]) {
    const page = stubPage(`/budgets/${month}`);
    await new BudgetsController().show({ month });
    assert.ok(!page.html.includes("copy_from"), month);
    assert.match(page.html, new RegExp(`data-nothing-to-copy>Nothing to copy: ${before} has no categories<`), month);
  }
});

test("a path segment that is not a month key renders a note and stores nothing", async () => {
  for (const month of ["2025-1", "abc", "2025-13"]) {
    const page = stubPage(`/budgets/${month}`);
    await new BudgetsController().show({ month });
    assert.match(page.html, /Not a month/);
  }
  const page = stubPage("/budgets/x");
  await new BudgetsController().show({ month: "<img src=x>" });
  assert.ok(page.html.includes("&lt;img src=x&gt;"));
  assert.equal((await rows("SELECT COUNT(*) AS n FROM budgets"))[0].n, 0);
});

test("neighbour months carry across year boundaries", () => {
  const c = new BudgetsController();
  const cases = [["2024-12", 1, "2025-01"], ["2025-01", -1, "2024-12"], ["2025-02", -6, "2024-08"], ["2025-11", 3, "2026-02"], ["2025-06", 0, "2025-06"],
    // Years below 100 are years of their own, not the 1900s.
    ["0099-12", 1, "0100-01"], ["0099-12", -1, "0099-11"], ["0001-01", -1, "0000-12"]];
  for (const [month, offset, expected] of cases) assert.equal(c._offsetMonth(month, offset), expected, `${month} ${offset}`);
  assert.deepEqual(c._monthOptions("2025-02").map((o) => o[1]),
    ["2024-08", "2024-09", "2024-10", "2024-11", "2024-12", "2025-01", "2025-02", "2025-03", "2025-04", "2025-05"]);
  assert.deepEqual(c._monthOptions("0099-12").slice(5, 8), [["November 0099", "0099-11"], ["December 0099", "0099-12"], ["January 0100", "0100-01"]]);
  assert.equal(c._monthOptions("2025-03")[6][0], "March 2025");
});

// The view alone, for the thresholds that need exact figures.
function view(overrides) {
  return show({
    budget: { id: 1, month: "2025-02-01" },
    month: "2025-02",
    groups: [{ id: 1, name: "G" }],
    categories: [],
    totalIncome: 0,
    toAssign: 0,
    totalAssigned: 0,
    prevMonth: "2025-01",
    nextMonth: "2025-03",
    monthOptions: [["February 2025", "2025-02"]],
    ...overrides,
  });
}

test("To Assign compares in whole cents: a floating-point remainder is settled", () => {
  const assigned = 0.1 + 0.2;
  const cases = [
    [0.3 - assigned, "bg-yellow-400", true],
    [-0.01, "bg-red-500", false],
    [0, "bg-yellow-400", true],
    [12.5, "bg-white", false],
  ];
  for (const [toAssign, bg, tick] of cases) {
    const t = tile(view({ toAssign }), "To Assign");
    assert.equal(t.bg, bg, String(toAssign));
    assert.equal(t.text.endsWith("✓"), tick, String(toAssign));
  }
});

test("a row's bar: only with a plan, capped at 100, negative fills passed on, red when over", () => {
  const row = (planned_amount, spent) => view({
    categories: [{ id: 7, category_group_id: 1, name: "C", planned_amount, spent }],
  });
  const bar = (html) => /role="progressbar"[^>]*>\s*<div class="h-full (bg-[a-z0-9-]+)"/.exec(html)?.[1] ?? null;
  const cases = [
    // planned, spent, bar colour (null: no bar), Left shown red
    [0, 20, null, true],
    [100, 150, "bg-red-600", true],
    [100, 40, "bg-black", false],
    [100, -30, "bg-black", false],
    [-5, 0, null, true],
    [0.3, 0.1 + 0.2, "bg-black", false],  // over by a floating-point hair only
  ];
  for (const [planned, spent, colour, red] of cases) {
    const html = row(planned, spent);
    assert.equal(bar(html), colour, `${planned}/${spent}`);
    assert.equal(/text-red-600">(?:<span[^>]*>Left<\/span>)?-\$/.test(html), red, `${planned}/${spent}`);
  }
});

test("the bar fill is the share spent with one decimal, a negative share unchanged", async () => {
  const { barFill } = await import("/js/mvc/views/budgets/show.js");
  assert.equal(barFill(300, 100), "33.3");
  assert.equal(barFill(100, 150), "100.0");
  assert.equal(barFill(100, -30), "-30.0");
  assert.equal(barFill(0, 10), null);
});

test("names from the database are escaped in cards, rows and the row's markup", () => {
  const evil = `<script>alert("x")</script>`;
  const html = view({
    groups: [{ id: 1, name: evil }],
    categories: [{ id: 7, category_group_id: 1, name: evil, emoji: "<b>", planned_amount: 10, spent: 0 }],
  });
  assert.ok(!html.includes("<script>"));
  assert.ok(!html.includes("<b>"));
  // Shown twice (group and row), and escaped in the controls' names as well.
  const shown = html.replace(/<[^>]*>/g, "");
  assert.equal(shown.split("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;").length - 1, 2);
  assert.match(html, /aria-label="Delete &lt;script&gt;alert\(&quot;x&quot;\)&lt;\/script&gt;"/);
  // The markup controller's hooks on the row.
  for (const hook of [
    'data-controller="budget-category"', 'data-budget-category-id-value="7"',
    'data-budget-category-transactions-url-value="/budget_categories/7"',
    'data-budget-category-target="chevron"', 'data-budget-category-target="planned"',
    'data-budget-category-target="input"', 'data-budget-category-target="drawer"',
    "click->budget-category#toggleTransactions", "click->budget-category#startEdit",
    "blur->budget-category#saveEdit keydown.enter->budget-category#saveEdit keydown.esc->budget-category#cancelEdit",
    "click->budget-category#destroy", 'data-navigate="/budget_categories/7/edit"',
    'data-navigate="/category_groups/1/edit"', 'data-navigate="/budget_categories/new?budget_id=1&amp;category_group_id=1"',
  ]) assert.ok(html.includes(hook), hook);
});

test("the income modal: count, middle dot and total, or the empty text", () => {
  const one = incomeModal({ month: "2025-02", transactions: [{ name: "Pay", merchant_name: "", amount: -1200.5, date: "2025-02-14" }] });
  assert.match(one, /Income — February 2025/);
  assert.match(one, />1 transaction · \$1,200\.50 total</);
  assert.match(one, /PAY|>Pay</);
  assert.match(one, /text-green-600">\+\$1,200\.50/);
  const two = incomeModal({ month: "2025-02", transactions: [
    { name: "a", merchant_name: "<Boss & Co>", amount: -10, date: "2025-02-01" },
    { name: "b", amount: 5, date: "2025-02-02" },
  ] });
  assert.match(two, />2 transactions · \$15\.00 total</);
  assert.ok(two.includes("&lt;Boss &amp; Co&gt;"));
  const none = incomeModal({ month: "2025-02", transactions: [] });
  assert.match(none, /No income transactions this month\./);
  assert.ok(!none.includes("total"));
});

