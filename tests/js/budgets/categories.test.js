import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { anAccount, addBudget, addCategory, addGroup, addTransaction, addSplit, rows } from "../models/fixtures.js";
import { stubPage } from "./page_stub.js";
import { BudgetCategoriesController } from "/js/mvc/controllers/budget_categories_controller.js";
import { newCategory, edit, backPath } from "/js/mvc/views/budget_categories/edit.js";
import { transactionRow } from "/js/mvc/views/budget_categories/transactions.js";
import { readPlanned, transactionRows } from "/js/controllers/budget_category_controller.js";
import { currentMonth } from "/js/mvc/views/shared/_helpers.js";

beforeEach(async () => {
  await freshDb();
  localStorage.clear();
});

// The Budget screen's copy link, clicked.
const copyByClick = (params) => Object.assign(new BudgetCategoriesController(), { byClick: true }).copyFrom(params);

const categoriesOf = (budgetId) =>
  rows("SELECT name, emoji, planned_amount, category_group_id FROM budget_categories WHERE budget_id = ? ORDER BY name", [budgetId]);

test("copying fills an empty month once, keeps orphaned categories, and replaces its history entry", async () => {
  const group = await addGroup({ name: "Bills" });
  const from = await addBudget({ month: "2025-01-01" });
  await addCategory({ budget_id: from, category_group_id: group, name: "Rent", planned_amount: 900, emoji: "🏠" });
  await addCategory({ budget_id: from, category_group_id: 999, name: "Old", planned_amount: 5 });
  localStorage.setItem("qvx_user", '{"id":3}');

  const page = stubPage("/budget_categories/copy_from?month=2025-02&from_month=2025-01");
  await copyByClick({ month: "2025-02", from_month: "2025-01" });
  const [target] = await rows("SELECT * FROM budgets WHERE month = '2025-02-01'");
  assert.equal(target.user_id, 3);
  assert.deepEqual(await categoriesOf(target.id), [
    { name: "Old", emoji: null, planned_amount: 5, category_group_id: 999 },
    { name: "Rent", emoji: "🏠", planned_amount: 900, category_group_id: group },
  ]);
  assert.deepEqual(page.pushed, [["replace", "/budgets/2025-02"]]);

  // Back or Forward onto the entry runs the action again: nothing is copied twice.
  await new BudgetCategoriesController().copyFrom({ month: "2025-02", from_month: "2025-01" });
  await copyByClick({ month: "2025-02", from_month: "2025-01" });
  assert.equal((await categoriesOf(target.id)).length, 2);
});

test("the copy address reached other than by the copy link shows what it would copy and writes nothing", async () => {
  const group = await addGroup();
  const from = await addBudget({ month: "2025-01-01" });
  await addCategory({ budget_id: from, category_group_id: group, name: "Rent <b>", planned_amount: 900 });
  const page = stubPage("/budget_categories/copy_from?month=2025-02&from_month=2025-01");
  await new BudgetCategoriesController().copyFrom({ month: "2025-02", from_month: "2025-01" });
  assert.match(page.html, /Copy 1 category from January 2025/);
  assert.match(page.html, /Rent &lt;b&gt;/);
  assert.match(page.html, /id="copy-from-btn"/);
  assert.deepEqual(page.pushed, []);
  assert.deepEqual(await rows("SELECT month FROM budgets"), [{ month: "2025-01-01" }]);
  assert.equal((await rows("SELECT COUNT(*) AS n FROM budget_categories"))[0].n, 1);
});

test("copying from a month without a budget copies nothing but creates the target budget", async () => {
  stubPage("/budget_categories/copy_from");
  await copyByClick({ month: "2025-02", from_month: "2025-01" });
  assert.deepEqual(await rows("SELECT month FROM budgets"), [{ month: "2025-02-01" }]);
  assert.equal((await rows("SELECT COUNT(*) AS n FROM budget_categories"))[0].n, 0);
});

test("the category page lists each transaction once, newest first, 30 a page, by the path's id", async () => {
  const acct = await anAccount();
  const group = await addGroup();
  const budget = await addBudget({ month: "2025-02-01" });
  const cat = await addCategory({ budget_id: budget, category_group_id: group, name: "Fun", emoji: "🎉" });
  const other = await addCategory({ budget_id: budget, category_group_id: group, name: "Other" });
  // One transaction split twice into the category, worth 100 in all but 30 to it.
  const twice = await addTransaction({ account_id: acct, amount: 100, date: "2025-03-01", name: "Twice" });
  await addSplit({ transaction_id: twice, budget_category_id: cat, amount: 10 });
  await addSplit({ transaction_id: twice, budget_category_id: cat, amount: 20 });
  await addSplit({ transaction_id: twice, budget_category_id: other, amount: 70 });
  for (let i = 1; i <= 44; i++) {
    await addTransaction({ account_id: acct, budget_category_id: cat, amount: 1, date: `2025-01-${String((i % 28) + 1).padStart(2, "0")}` });
  }
  await addTransaction({ account_id: acct, budget_category_id: cat, amount: 1, date: "2025-02-01", deleted_at: "2025-02-02T00:00:00.000Z" });

  // A query id does not change the category shown.
  const page = stubPage(`/budget_categories/${cat}?id=${other}`);
  await new BudgetCategoriesController().transactions({ id: String(other) });
  const html = page.html;
  assert.match(html, /<h1[^>]*>🎉 Fun<\/h1>/);
  assert.match(html, /data-navigate="\/budgets\/2025-02"[^>]*>← Budget/);
  assert.match(html, /id="tx-count"[^>]*>1–30 of 45</);
  // The header shows the spent figure (the split parts only), not the rows' sum.
  assert.match(html, />\$74\.00 spent</);
  assert.equal(html.split("data-controller=\"transaction-edit-date\"").length - 1, 30);
  assert.equal(html.split(">TWICE<").length + html.split(">Twice<").length - 2, 1);
  assert.ok(html.indexOf("Twice") < html.indexOf("2025-01"), "newest first");
  assert.match(html, /id="scroll-sentinel"/);
});

test("a category page without transactions shows only the empty text", async () => {
  const budget = await addBudget();
  const cat = await addCategory({ budget_id: budget, category_group_id: await addGroup() });
  const page = stubPage(`/budget_categories/${cat}`);
  await new BudgetCategoriesController().transactions({ id: String(cat) });
  assert.match(page.html, /No transactions\./);
  for (const absent of ["tx-count", "scroll-sentinel", "card-header", " spent"]) assert.ok(!page.html.includes(absent), absent);
});

test("a row reads as its header counts spending: money out red and positive, money in green and negative", () => {
  const cases = [
    [{ amount: 25.5 }, "text-red-600", "$25.50"],
    [{ amount: -40 }, "text-green-600", "-$40.00"],
    [{ amount: 0 }, "text-red-600", "$0.00"],
  ];
  for (const [t, colour, shown] of cases) {
    const html = transactionRow({ id: 1, name: "x", date: "2025-02-03", ...t });
    assert.ok(html.includes(`${colour}">${shown}</span>`), `${t.amount}: ${html}`);
  }
  const moved = transactionRow({ id: 9, name: "n", merchant_name: "<Shop>", amount: 1, date: "2025-02-03", original_date: "2025-01-30" });
  assert.ok(moved.includes("&lt;Shop&gt;") && !moved.includes("<Shop>"));
  assert.match(moved, /Feb 3, 2025 <span class="normal-case text-gray-400">\(moved\)<\/span>/);
  for (const hook of ['data-transaction-edit-date-id-value="9"', 'data-transaction-edit-date-date-value="2025-02-03"',
    'data-transaction-edit-date-original-date-value="2025-01-30"', 'click->transaction-edit-date#open', 'title="Move date"']) {
    assert.ok(moved.includes(hook), hook);
  }
  assert.ok(transactionRow({ id: 2, name: "n", amount: 1, date: "2025-02-03" }).includes('original-date-value=""'));
});

test("a row reads alike in the drawer and on the page: spending positive, a refund negative, a split's part beside its whole", () => {
  const cases = [
    // [row, colour and figure, beside]
    [{ amount: 120, category_amount: 80, is_split: 1 }, 'text-red-600">$80.00', " of $120.00"],
    [{ amount: 42, category_amount: 42, is_split: 0 }, 'text-red-600">$42.00', ""],
    [{ amount: -60, category_amount: -30, is_split: 1 }, 'text-green-600">-$30.00', " of $60.00"],
    [{ amount: -15, category_amount: -15, is_split: 0 }, 'text-green-600">-$15.00', ""],
    [{ amount: 500, category_amount: 500, is_split: 1, untracked: 1 }, 'text-gray-400">$0.00', " of $500.00, transfer"],
    [{ amount: -900, category_amount: -900, is_split: 1, is_income: 1 }, 'text-gray-400">$0.00', " of $900.00, income"],
    // Assigned whole, without parts: still said why it counts nothing.
    [{ amount: 75, category_amount: 75, is_split: 0, untracked: 1 }, 'text-gray-400">$0.00', " of $75.00, transfer"],
    [{ amount: -2000, category_amount: -2000, is_split: 0, is_income: 1 }, 'text-gray-400">$0.00', " of $2,000.00, income"],
  ];
  for (const [t, figure, beside] of cases) {
    const row = transactionRow({ id: 1, name: "x", date: "2025-02-03", ...t });
    const box = transactionRows([{ name: "x", date: "2025-02-03", ...t }], 0);
    const shown = `${figure}</span>${beside ? `<span class="text-xs font-bold normal-case text-gray-400">${beside}</span>` : ""}</`;
    assert.ok(row.includes(shown), `page ${JSON.stringify(t)}: ${row}`);
    assert.ok(box.includes(shown), `drawer ${JSON.stringify(t)}: ${box}`);
  }
});

test("the drawer heads its rows with the row's own spent figure and dates them as every screen does", () => {
  const html = transactionRows([
    { name: "Refund", amount: -15, date: "2026-12-24T00:00:00Z" },
    { merchant_name: "<Cafe>", name: "x", amount: 4.5, date: "2026-12-09" },
  ], -10.5);
  assert.match(html, />2 transactions</);
  assert.match(html, />-\$10\.50 spent</);
  assert.match(html, />Dec 24, 2026<\/p>/);
  assert.match(html, />Dec 9, 2026<\/p>/);
  assert.match(html, /text-green-600">-\$15\.00</);
  assert.match(html, /text-red-600">\$4\.50/);
  assert.ok(html.includes("&lt;Cafe&gt;"));
  assert.match(transactionRows([{ name: "a", amount: 1 }], 1), />1 transaction</);
  assert.match(transactionRows([]), /No transactions this month\./);
});

test("the forms select the given group, fill the fields escaped and know their way back", () => {
  const groups = [{ id: 1, name: "A & B" }, { id: 2, name: "<C>" }];
  const modal = newCategory({ groups, budget_id: 5, category_group_id: 2 });
  assert.match(modal, /id="new-category-form"/);
  assert.match(modal, /<input type="hidden" name="budget_id" value="5">/);
  assert.match(modal, /<option value="2" selected>&lt;C&gt;<\/option>/);
  assert.match(modal, /<option value="1">A &amp; B<\/option>/);
  assert.match(modal, /name="planned_amount" value="0"/);
  assert.match(modal, />Create Category</);

  const category = { id: 3, name: `"Quoted" <x>`, emoji: null, planned_amount: 12.5, category_group_id: 1 };
  const page = edit({ category, groups, budget: { month: "2025-02-01" } });
  assert.match(page, /Edit:  &quot;Quoted&quot; &lt;x&gt;/);
  assert.match(page, /name="name" required autofocus value="&quot;Quoted&quot; &lt;x&gt;"/);
  assert.match(page, /name="emoji" maxlength="2" value=""/);
  assert.match(page, /value="12.5"/);
  assert.match(page, /<option value="1" selected>/);
  assert.match(page, /id="delete-category-btn"/);
  assert.equal((page.match(/data-navigate="\/budgets\/2025-02"/g) ?? []).length, 2);

  const orphan = edit({ category, groups, budget: null });
  assert.match(orphan, /data-navigate="\/budgets"[^>]*>Cancel/);
  assert.equal(backPath(null), `/budgets/${currentMonth()}`);
});

test("an inline planned amount: the number the text begins with; a blank, letters or below 0 refused", () => {
  const asNumber = "Enter the planned amount as a number, such as 12.35.";
  const cases = [
    ["12.35", { amount: 12.35 }],
    [" 40 ", { amount: 40 }],
    ["7,5", { amount: 7.5 }],
    ["7.5 dollars", { problem: "Enter the amount as a number in dollars, such as 12.50." }],
    ["0", { amount: 0 }],
    ["-0", { amount: 0 }],
    ["", { problem: asNumber }],
    ["   ", { problem: asNumber }],
    ["abc", { problem: "Enter the amount as a number in dollars, such as 12.50." }],
    [undefined, { problem: asNumber }],
    ["-50", { problem: "The planned amount can't be below $0.00." }],
    ["-0.01", { problem: "The planned amount can't be below $0.00." }],
  ];
  for (const [typed, expected] of cases) assert.deepEqual(readPlanned(typed), expected, String(typed));
  assert.ok(Object.is(readPlanned("-0").amount, 0), "no negative zero is stored");
});
