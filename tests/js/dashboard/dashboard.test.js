import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { addAccount, addBudget, addCategory, addGroup, addItem, addSplit, addTransaction, anAccount, rows } from "../models/fixtures.js";
import { stubPage } from "../budgets/page_stub.js";
import { DashboardController } from "/js/mvc/controllers/dashboard_controller.js";
import { show, categoryRow, sinkingFundRow, barPercent, isOverBudget } from "/js/mvc/views/dashboard/show.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { currentMonth } from "slabwork-js";

beforeEach(freshDb);

const TAG = /<(?:[^>"']|"[^"]*"|'[^']*')*>/g;
const ENTITIES = { "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&amp;": "&" };
const text = (html) =>
  html.replace(TAG, " ").replace(/&(lt|gt|quot|#39|amp);/g, (e) => ENTITIES[e]).replace(/\s+/g, " ").trim();

const MONTH = currentMonth();
const day = (d) => `${MONTH}-${String(d).padStart(2, "0")}`;
function otherMonth(offset) {
  const [y, m] = MONTH.split("-").map(Number);
  const d = new Date(y, m - 1 + offset, 1);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`;
}

// The four summary tiles, in order.
function tiles(html) {
  const grid = /<div class="grid [^"]*mb-6">([\s\S]*?)<\/div><div class="grid grid-cols-1/.exec(html);
  assert.ok(grid, "summary grid");
  return [...grid[1].matchAll(/<div class="border-2 border-black (bg-[a-z0-9-]+) p-4">([\s\S]*?)<\/div>(?=<div class="border-2|$)/g)]
    .map((m) => ({ bg: m[1], html: m[2], text: text(m[2]) }));
}

// The markup of the card with this title, up to the next card.
function cardHtml(html, title) {
  const start = html.indexOf(`>${title}</h2>`);
  if (start === -1) return null;
  const next = html.indexOf(`<div class="card">`, start);
  return html.slice(start + 1, next === -1 ? undefined : next);
}
const cardText = (html, title) => {
  const part = cardHtml(html, title);
  return part === null ? null : text(part);
};

// Each recent row as [display name, category line, amount].
const recentRows = (html) =>
  [...cardHtml(html, "Recent Transactions").matchAll(
    /<p class="truncate font-bold uppercase">([^<]*)<\/p><p class="text-xs text-gray-500">[^·<]* · ([^<]*)<\/p>[\s\S]*?<span class="font-bold (text-\w+-600)">([^<]*)</g,
  )].map((m) => [text(m[1]), m[2], m[3], m[4]]);

async function render() {
  const page = stubPage("/");
  await new DashboardController().show();
  return page.html;
}

test("without a budget for the month: only the title and the prompt, and nothing is created", async () => {
  const acct = await anAccount();
  await addTransaction({ account_id: acct, date: day(3) });
  await addBudget({ month: `${otherMonth(-1)}-01` });

  const html = await render();
  const [y, m] = MONTH.split("-");
  const label = new Date(+y, +m - 1, 1).toLocaleString("en-US", { month: "long", year: "numeric" });
  assert.equal(text(html), `${label} No budget set up for this month yet. Create Budget`);
  assert.match(html, new RegExp(`<a href="/budgets/${MONTH}" data-navigate="/budgets/${MONTH}" class="btn-primary">Create Budget</a>`));
  assert.match(html, /<h1 class="[^"]*font-black uppercase/);
  assert.ok(!html.includes("plaid-sync") && !html.includes("Connect a Bank"));
  assert.equal((await rows("SELECT COUNT(*) AS n FROM budgets"))[0].n, 1);
});

test("the month's figures, category rows, over-budget chips and recent rows from one render", async () => {
  const item = await addItem({ institution_name: "Cash" });
  const acct = await addAccount({ plaid_item_id: item, plaid_account_id: "cash", account_type: "cash" });
  const food = await addGroup({ name: "Food", position: 1 });
  const home = await addGroup({ name: "Home", position: 0 });
  const budget = await addBudget({ month: `${MONTH}-01`, total_income: 100 });
  const groceries = await addCategory({ budget_id: budget, category_group_id: food, name: "Groceries", planned_amount: 200, emoji: "🛒" });
  const rent = await addCategory({ budget_id: budget, category_group_id: home, name: "Rent", planned_amount: 0 });
  const gifts = await addCategory({ budget_id: budget, category_group_id: food, name: "Gifts", planned_amount: 50 });
  const old = await addCategory({ budget_id: await addBudget({ month: `${otherMonth(-1)}-01` }), category_group_id: food, name: "Old Groceries" });

  const tx = (row) => addTransaction({ account_id: acct, ...row });
  // Spent: Groceries 80 - 5 + a split of 50 = 125; Rent 30 over a plan of 0; Gifts a net refund of -20.
  await tx({ name: "Market", amount: 80, date: day(2), budget_category_id: groceries });
  await tx({ name: "Refund", amount: -5, date: day(2), budget_category_id: groceries });
  const split = await tx({ name: "Big box", amount: 70, date: day(3) });
  await addSplit({ transaction_id: split, budget_category_id: groceries, amount: 50 });
  await addSplit({ transaction_id: split, budget_category_id: rent, amount: 20 });
  await tx({ name: "Deposit", amount: 10, date: day(4), budget_category_id: rent });
  await tx({ name: "Returned", amount: -20, date: day(5), budget_category_id: gifts });
  // Income of the month counts; next month's does not.
  await tx({ name: "Salary", amount: -1000, date: day(1), is_income: 1 });
  await tx({ name: "Early pay", amount: -500, date: `${otherMonth(1)}-01`, is_income: 1 });
  await tx({ name: "Move", amount: 300, date: day(6), untracked: 1 });
  // Dated after today, so it is among the newest while its category is last month's.
  await tx({ name: "Last month's", amount: 9, date: `${otherMonth(2)}-28`, budget_category_id: old });
  await tx({ name: "Deleted", amount: 99, date: day(28), deleted_at: "2026-01-01T00:00:00.000Z" });

  const html = await render();

  const [income, spent, remaining, toAssign] = tiles(html);
  assert.equal(income.text, "Income ↗ $1,100.00");
  assert.match(income.html, /^<button type="button" id="income-modal-btn"/);
  assert.equal(spent.text, "Spent $135.00");
  assert.equal(remaining.text, "Remaining $965.00");
  assert.match(remaining.html, /text-black">\$965/);
  assert.equal(toAssign.text, "To Assign $850.00");
  assert.equal(toAssign.bg, "bg-white");

  // Group position first (Home before Food), then name.
  const categories = cardText(html, "Budget Categories");
  assert.equal(categories,
    "Budget Categories Full Budget → Rent $30.00 / $0.00 Gifts -$20.00 / $50.00 🛒 Groceries $125.00 / $200.00 ⚠ Over budget: Rent");
  assert.match(html, new RegExp(`href="/budgets/${MONTH}"[^>]*class="text-xs font-bold uppercase text-yellow-400 hover:text-white">Full Budget →`));

  // Only Rent is over; its bar stays at 0 and is red.
  const box = /role="alert">([\s\S]*?)<\/div><\/div>/.exec(html);
  assert.ok(box, "over-budget box");
  assert.equal(text(box[1]), "⚠ Over budget: Rent");
  assert.match(html, /text-red-600">\$30\.00 \/ \$0\.00<\/span><\/div><div class="mt-2"><div [^>]*aria-valuenow="0"><div class="h-full bg-red-600"/);

  // Eight newest live rows, each under its own category whatever its month; income,
  // a transfer and a split say what they are.
  assert.deepEqual(recentRows(html), [
    ["Last month's", "Old Groceries", "text-red-600", "-$9.00"],
    ["Early pay", "Income", "text-green-600", "+$500.00"],
    ["Move", "↔ Transfer", "text-red-600", "-$300.00"],
    ["Returned", "Gifts", "text-green-600", "+$20.00"],
    ["Deposit", "Rent", "text-red-600", "-$10.00"],
    ["Big box", "Split", "text-red-600", "-$70.00"],
    ["Refund", "Groceries", "text-green-600", "+$5.00"],
    ["Market", "Groceries", "text-red-600", "-$80.00"],
  ]);

  // The Cash item alone: neither banner nor Sync control; the split waits for no category.
  assert.ok(!html.includes("plaid-sync"));
  assert.ok(!html.includes("Connect your bank"));
  assert.ok(!html.includes("to assign →"));
  await tx({ name: "Mystery", amount: 4, date: day(7) });
  assert.match(await render(), /<a href="\/transactions\/unassigned" data-navigate="\/transactions\/unassigned" class="btn-primary text-sm">1 to assign →<\/a>/);
});

test("accounts, the first four funds by name, the Sync control and the banner", async () => {
  await addBudget({ month: `${MONTH}-01` });
  const zeta = await addItem({ institution_name: "Zeta Bank", proxy_external_id: "ext-z", cursor: "c-9" });
  const alpha = await addItem({ institution_name: "Alpha <CU>", proxy_external_id: "ext-\"a\"" });
  await addItem({ institution_name: "Cash" });
  await addAccount({ plaid_item_id: zeta, plaid_account_id: "z1", name: "Savings", current_balance: 1234.5 });
  await addAccount({ plaid_item_id: alpha, plaid_account_id: "a2", name: "Visa", current_balance: null });
  await addAccount({ plaid_item_id: alpha, plaid_account_id: "a1", name: "Checking", current_balance: -3 });
  for (const [name, goal, current] of [["Trip", 1000, 250], ["Car", 0, 10], ["Boat", 100, 300], ["Ed", 10, 1], ["Xmas", 5, 5]]) {
    await rows("INSERT INTO sinking_funds (user_id, name, goal_amount, current_amount) VALUES (1, ?, ?, ?)", [name, goal, current]);
  }

  const html = await render();

  assert.equal(cardText(html, "Accounts"), "Accounts Checking Alpha <CU> -$3.00 Visa Alpha <CU> $0.00 Savings Zeta Bank $1,234.50");
  assert.ok(html.includes("Alpha &lt;CU&gt;") && !html.includes("Alpha <CU>"));

  const funds = cardText(html, "Sinking Funds");
  assert.equal(funds, "Sinking Funds All → Boat $300.00 / $100.00 Car $10.00 / $0.00 Ed $1.00 / $10.00 Trip $250.00 / $1,000.00");
  assert.match(html, /href="\/sinking_funds"[^>]*>All →</);

  // Items with a service id, in PlaidItem.all() order (by institution name), escaped into the attribute.
  const attr = /<div data-controller="plaid-sync" data-plaid-sync-items-value="([^"]*)">([\s\S]*?)<\/div>/.exec(html);
  assert.ok(attr, "sync control");
  const unescaped = attr[1].replaceAll("&quot;", '"').replaceAll("&amp;", "&");
  assert.deepEqual(JSON.parse(unescaped), [
    { proxy_external_id: 'ext-"a"', cursor: null },
    { proxy_external_id: "ext-z", cursor: "c-9" },
  ]);
  assert.equal(attr[2], '<button type="button" class="btn-secondary text-sm" data-action="click->plaid-sync#sync">Sync Banks</button>');
  assert.ok(!html.includes("to assign →"), "nothing waits for a category");
  assert.ok(!html.includes("Connect your bank"));
  assert.match(cardText(html, "Recent Transactions"), /No transactions yet\.$/);
  assert.match(cardText(html, "Budget Categories"), /No categories yet\. Set up your budget →$/);
  assert.match(html, new RegExp(`href="/budgets/${MONTH}"[^>]*>Set up your budget →`));

  // No bank item at all: the banner, and no accounts or funds cards.
  await rows("DELETE FROM plaid_items");
  await rows("DELETE FROM accounts");
  await rows("DELETE FROM sinking_funds");
  const bare = await render();
  assert.match(text(bare), /Connect your bank to auto-import transactions Uses Plaid — supports 10,000\+ US banks\. Connect a Bank$/);
  assert.match(bare, /<a href="\/accounts" data-navigate="\/accounts" class="btn-primary">Connect a Bank<\/a>/);
  assert.equal(cardText(bare, "Accounts"), null);
  assert.equal(cardText(bare, "Sinking Funds"), null);
});

// The view alone, for thresholds that need exact figures.
const view = (over) => show({ month: "March 2026", monthKey: "2026-03", budget: { id: 1 }, plaidItems: [{ id: 1 }], ...over });

test("To Assign and Remaining tiles by sign, settled in whole cents", () => {
  const cases = [
    // toAssign, tile bg, tick, white text
    [0, "bg-yellow-400", true, false],
    [(0.1 + 0.2) - 0.3, "bg-yellow-400", true, false],
    [1000.3 - (500.1 + 500.2), "bg-yellow-400", true, false],
    [-0.01, "bg-red-500", false, true],
    [-250, "bg-red-500", false, true],
    [0.01, "bg-white", false, false],
  ];
  for (const [toAssign, bg, tick, white] of cases) {
    const t = tiles(view({ toAssign }))[3];
    assert.equal(t.bg, bg, String(toAssign));
    assert.equal(t.text.endsWith(" ✓"), tick, String(toAssign));
    assert.equal(/text-white">To Assign/.test(t.html) && /text-white">-?\$/.test(t.html), white, String(toAssign));
  }
  assert.match(tiles(view({ remaining: -1 }))[2].html, /text-red-600">-\$1\.00/);
  assert.match(tiles(view({ remaining: 0 }))[2].html, /text-black">\$0\.00/);
});

test("row builders: bar shares, over-budget colour and escaping", () => {
  const cases = [
    // part, whole, percent
    [50, 200, "25.0"],
    [1, 3, "33.3"],
    [300, 100, "100.0"],
    [-20, 100, "-20.0"],
    [30, 0, "0"],
    [30, -5, "0"],
    [null, undefined, "0"],
  ];
  for (const [part, whole, percent] of cases) assert.equal(barPercent(part, whole), percent, `${part}/${whole}`);

  const over = categoryRow({ name: "<i>x</i>", emoji: "<b>", planned_amount: 10, spent: 10.01 });
  assert.match(over, /text-red-600">\$10\.01 \/ \$10\.00/);
  assert.match(over, /h-full bg-red-600/);
  assert.ok(!over.includes("<i>") && !over.includes("<b>"));
  // Spent exactly as planned, also when the float sum lands a hair above the plan.
  for (const [planned, spent] of [[10, 10], [0.3, 0.1 + 0.2]]) {
    const even = categoryRow({ name: "Even", planned_amount: planned, spent });
    assert.match(even, /text-gray-500">\$[\d.]+ \/ \$[\d.]+</, `${spent} of ${planned}`);
    assert.match(even, /h-full bg-black/, `${spent} of ${planned}`);
    assert.equal(isOverBudget({ planned_amount: planned, spent }), false, `${spent} of ${planned}`);
  }
  assert.match(categoryRow({ name: "Empty" }), /\$0\.00 \/ \$0\.00/);

  assert.match(sinkingFundRow({ name: "Trip", emoji: "✈", current_amount: 25, goal_amount: 100 }),
    /✈ Trip<\/span>.*\$25\.00 \/ \$100\.00.*aria-valuenow="25"/);
});

test("recent rows and the unassigned count come from the database without reading every row", async () => {
  const acct = await anAccount();
  const ids = [];
  for (let i = 1; i <= 10; i++) ids.push(await addTransaction({ account_id: acct, name: `T${i}`, date: day(i % 3 + 1) }));
  await addTransaction({ account_id: acct, name: "Gone", date: day(28), deleted_at: "2026-01-01" });
  await addTransaction({ account_id: acct, name: "Pay", date: day(28), is_income: 1 });

  const all = await Transaction.all();
  assert.deepEqual((await Transaction.recent(8)).map((t) => t.id), all.slice(0, 8).map((t) => t.id));
  assert.equal((await Transaction.recent(8)).length, 8);
  assert.equal(await Transaction.unassignedCount(), (await Transaction.unassigned()).length);
  assert.equal(await Transaction.unassignedCount(), 10);

  // Nine or more live rows: the dashboard lists only the eight newest.
  await addBudget({ month: `${MONTH}-01` });
  assert.deepEqual(recentRows(await render()).map((r) => r[0]), all.slice(0, 8).map((t) => t.name));
});

test("a dashboard overtaken by a newer dispatch draws nothing", async () => {
  const { beginDispatch } = await import("/js/mvc/controllers/application_controller.js");
  await addBudget({ month: `${MONTH}-01` });
  const page = stubPage("/");
  const late = new DashboardController();
  late.dispatchId = beginDispatch();
  const loading = late.show();
  beginDispatch();
  await loading;
  assert.equal(page.html, "");
});
