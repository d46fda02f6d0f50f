import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { addAccount, addBudget, addCategory, addGroup, addItem, addSplit, addTransaction, anAccount } from "../models/fixtures.js";
import { stubPage } from "../budgets/page_stub.js";
import { ReportsController, loadReports, cutoffDate, shiftMonth } from "/js/mvc/controllers/reports_controller.js";
import { index } from "/js/mvc/views/reports/index.js";
import { currentMonth } from "slabwork-js";

beforeEach(freshDb);
afterEach(() => {
  delete globalThis.Chart;
});

const TAG = /<(?:[^>"']|"[^"]*"|'[^']*')*>/g;
const text = (html) => html.replace(TAG, " ").replace(/&amp;/g, "&").replace(/\s+/g, " ").trim();

const NOW = Date.parse("2026-01-20T12:00:00Z");

test("month keys step back across year ends; the cut-off is thirty UTC days back", () => {
  const cases = [["2026-01", -5, "2025-08"], ["2026-01", -1, "2025-12"], ["2025-12", 1, "2026-01"], ["2024-03", -24, "2022-03"], ["2026-06", 0, "2026-06"]];
  for (const [month, offset, expected] of cases) assert.equal(shiftMonth(month, offset), expected, `${month} ${offset}`);
  assert.equal(cutoffDate(Date.parse("2026-03-01T00:30:00Z")), "2026-01-30");
  assert.equal(cutoffDate(Date.parse("2026-03-31T23:59:59Z")), "2026-03-01");
});

test("figures: per-name category sums with signed parts, refunds lowering, six-month trend, net worth", async () => {
  const acct = await anAccount();
  const group = await addGroup();
  const jan = await addBudget({ month: "2026-01-01" });
  const dec = await addBudget({ month: "2025-12-01" });
  const groceries = await addCategory({ budget_id: jan, category_group_id: group, name: "Groceries" });
  const oldGroceries = await addCategory({ budget_id: dec, category_group_id: group, name: "Groceries" });
  const rent = await addCategory({ budget_id: jan, category_group_id: group, name: "Rent" });
  const tx = (over) => addTransaction({ account_id: acct, date: "2026-01-05", ...over });

  await tx({ amount: 50, budget_category_id: groceries });
  await tx({ amount: 25, budget_category_id: oldGroceries, date: "2026-01-31" }); // another month's namesake
  await tx({ amount: -20, budget_category_id: groceries, date: "2026-01-10" }); // a refund lowers
  await tx({ amount: 80 }); // no category at all
  // Money in without a category is no spending until it is assigned: neither a
  // deposit the bank sent unmarked nor one whose category was deleted.
  await tx({ amount: -2100, name: "PAYROLL DEPOSIT" });
  await tx({ amount: -40, budget_category_id: 9999 });
  await tx({ amount: -900, date: "2025-10-15" });
  await tx({ amount: 12, budget_category_id: 9999, date: "2025-10-16" }); // money out still counts
  const split = await tx({ amount: 90 });
  await addSplit({ transaction_id: split, budget_category_id: groceries, amount: 60 });
  await addSplit({ transaction_id: split, budget_category_id: rent, amount: 30 });
  const splitRefund = await tx({ amount: -10, budget_category_id: rent });
  await addSplit({ transaction_id: splitRefund, budget_category_id: rent, amount: 4 });
  await addSplit({ transaction_id: splitRefund, budget_category_id: groceries, amount: 6 });
  await tx({ amount: 7, budget_category_id: rent, date: "2026-02-01" }); // next month
  await tx({ amount: 3, budget_category_id: rent, date: "2025-08-01" });
  await tx({ amount: 4, budget_category_id: rent, date: "2025-07-31" }); // outside the six months
  await tx({ amount: 5, budget_category_id: rent, date: "2025-12-31T10:00:00" });
  await tx({ amount: -300, is_income: 1 });
  await tx({ amount: 400, untracked: 1 });
  await tx({ amount: 700, budget_category_id: groceries, deleted_at: "2026-01-06" });
  const bank = await addItem({ institution_name: "Bank" });
  for (const [type, balance, n] of [["depository", 1000, 1], ["depository", null, 2], ["credit", 250.5, 3], ["loan", 90000, 4], ["cash", 40, 5]]) {
    await addAccount({ plaid_item_id: bank, plaid_account_id: `a${n}`, account_type: type, current_balance: balance });
  }

  const r = await loadReports("2026-01", NOW);
  assert.deepEqual(r.spendingByCategory, [
    { name: "Groceries", amount: 50 + 25 - 20 + 60 - 6 },
    { name: "Unassigned", amount: 80 },
    { name: "Rent", amount: 30 - 4 },
  ]);
  assert.deepEqual(r.monthlyTrend, [
    { month: "2025-08", amount: 3 },
    { month: "2025-09", amount: 0 },
    { month: "2025-10", amount: 12 },
    { month: "2025-11", amount: 0 },
    { month: "2025-12", amount: 5 },
    { month: "2026-01", amount: 109 + 80 + 26 },
  ]);
  assert.deepEqual(r.netWorth, { assets: 1000, liabilities: 250.5, net: 749.5 });
  assert.deepEqual((await loadReports("2020-01", NOW)).spendingByCategory, []);
});

test("top merchants: from the cut-off day on, future dates included, eight largest, name fallbacks", async () => {
  const acct = await anAccount();
  const tx = (over) => addTransaction({ account_id: acct, date: "2026-01-05", ...over });
  // Thirty days before NOW is 2025-12-21: a row on that very day counts, the day before does not.
  await tx({ merchant_name: "Old", amount: 999, date: "2025-12-20" });
  await tx({ merchant_name: "Edge", amount: 300, date: "2025-12-21" });
  await tx({ merchant_name: "Future", amount: 500, date: "2026-06-01" });
  await tx({ merchant_name: "", name: "RAW NAME", amount: 60 });
  await tx({ merchant_name: null, name: "", amount: 40 });
  await tx({ merchant_name: null, name: "", amount: 2 });
  for (const [i, m] of ["A", "B", "C", "D", "E"].entries()) await tx({ merchant_name: m, amount: 10 + i });
  // Refunds lower a merchant's spending as they lower its category's; money in
  // without a category is no spending at all, so the payroll deposit is not ranked.
  const group = await addGroup();
  const shop = await addCategory({ budget_id: await addBudget({ month: "2026-01-01" }), category_group_id: group });
  await tx({ merchant_name: "A", amount: 120, budget_category_id: shop });
  await tx({ merchant_name: "A", amount: -100, budget_category_id: shop });
  await tx({ merchant_name: "A", amount: -50 });
  await tx({ merchant_name: "PAYROLL DEPOSIT", amount: -2100 });
  await tx({ merchant_name: "Returns only", amount: -30, budget_category_id: shop });
  await tx({ merchant_name: "Pay", amount: -5000, is_income: 1 });
  await tx({ merchant_name: "Move", amount: 5000, untracked: 1 });
  await tx({ merchant_name: "Gone", amount: 5000, deleted_at: "2026-01-06" });

  const { topMerchants } = await loadReports("2026-01", NOW);
  assert.deepEqual(topMerchants.map((m) => [m.name, m.amount]), [
    ["Future", 500], ["Edge", 300], ["RAW NAME", 60], ["Unknown", 42], ["A", 30], ["E", 14], ["D", 13], ["C", 12],
  ]);

  const html = index({ month: "2026-01", topMerchants, netWorth: { assets: 0, liabilities: 0, net: 0 } });
  const bars = [...html.matchAll(/aria-valuenow="([\d.]+)"/g)].map((m) => m[1]);
  assert.deepEqual(bars, ["100", "60", "12", "8.4", "6", "2.8", "2.6", "2.4"]);
  assert.match(text(html), /Top Merchants \(Last 30 Days\) 1 Future \$500\.00 2 Edge \$300\.00 3 RAW NAME \$60\.00/);
});

test("the page: picker, chart cards, empty texts, net worth colours, escaping", () => {
  const empty = index({ month: "2026-01", netWorth: { assets: 0, liabilities: 0, net: 0 }, monthlyTrend: [] });
  assert.match(empty, /<input type="month" id="report-month-picker"[^>]*value="2026-01">/);
  assert.ok(!empty.includes('id="spending-chart"'));
  assert.match(empty, /<canvas id="trend-chart"><\/canvas>/);
  assert.match(text(empty), /Spending by Category — January 2026 No spending data for January 2026\. Monthly Spending \(Last 6 Months\)/);
  assert.match(text(empty), /No merchant data yet\.$/);
  assert.match(empty, /text-yellow-400">\$0\.00/);
  assert.match(text(empty), /Total Assets \(Checking\/Savings\) \$0\.00 Total Liabilities \(Credit Cards\) \$0\.00 Net Worth \$0\.00/);

  const full = index({
    month: "2026-01",
    spendingByCategory: [{ name: "<b>x</b>", amount: 5 }],
    topMerchants: [{ name: `<img src=x onerror="y">`, amount: 5 }],
    netWorth: { assets: 1, liabilities: 3, net: -2 },
  });
  assert.match(full, /<canvas id="spending-chart"><\/canvas>/);
  assert.match(full, /text-red-400">-\$2\.00/);
  assert.match(full, /text-green-600">\$1\.00/);
  assert.match(full, /text-red-600">\$3\.00/);
  assert.ok(!full.includes("<img") && full.includes("&lt;img src=x onerror=&quot;y&quot;&gt;"));
  // A hair below zero from adding balances is still a net worth of zero.
  assert.match(index({ month: "2026-01", netWorth: { net: 0.1 + 0.2 - 0.3 - 1e-16 } }), /text-yellow-400">\$0\.00/);
});

// Records what the page asks Chart.js for.
class FakeChart {
  static made = [];
  constructor(canvas, config) {
    this.canvas = canvas;
    this.config = config;
    this.destroyed = false;
    FakeChart.made.push(this);
  }
  destroy() {
    this.destroyed = true;
  }
}

function withCanvases(page) {
  const lookup = document.getElementById;
  document.getElementById = (id) => {
    if (id === "spending-chart" || id === "trend-chart") return page.html.includes(`id="${id}"`) ? { id } : null;
    if (id === "report-month-picker") return null;
    return lookup(id);
  };
}

test("the action reads live spending only, defaults to this month, and draws both charts", async () => {
  const month = currentMonth();
  const acct = await anAccount();
  const group = await addGroup();
  const thisBudget = await addBudget({ month: `${month}-01` });
  const otherBudget = await addBudget({ month: `${shiftMonth(month, -1)}-01` });
  const food = await addCategory({ budget_id: thisBudget, category_group_id: group, name: "Groceries" });
  const foodBefore = await addCategory({ budget_id: otherBudget, category_group_id: group, name: "Groceries" });
  const gone = await addCategory({ budget_id: thisBudget, category_group_id: group, name: "Gone" });
  const d = `${month}-02`;
  await addTransaction({ account_id: acct, amount: 30, date: d, budget_category_id: food });
  await addTransaction({ account_id: acct, amount: 12, date: d, budget_category_id: foodBefore });
  const split = await addTransaction({ account_id: acct, amount: 80, date: d });
  await addSplit({ transaction_id: split, budget_category_id: food, amount: 80 });
  await addTransaction({ account_id: acct, amount: 5, date: d, budget_category_id: gone });
  await (await import("/js/db.js")).dbRun("DELETE FROM budget_categories WHERE id = ?", [gone]);
  await addTransaction({ account_id: acct, amount: -900, date: d, is_income: 1 });
  await addTransaction({ account_id: acct, amount: 400, date: d, untracked: 1 });
  await addTransaction({ account_id: acct, amount: 700, date: d, deleted_at: "2026-01-01" });
  const bank = await addItem({ institution_name: "Bank" });
  await addAccount({ plaid_item_id: bank, plaid_account_id: "chk", account_type: "depository", current_balance: 500 });
  await addAccount({ plaid_item_id: bank, plaid_account_id: "visa", account_type: "credit", current_balance: 800 });
  await addAccount({ plaid_item_id: 999, plaid_account_id: "orphan", account_type: "depository", current_balance: 1e6 });

  globalThis.Chart = FakeChart;
  for (const query of ["", "?month=", "?month=bogus"]) {
    FakeChart.made = [];
    const page = stubPage(`/reports${query}`);
    withCanvases(page);
    await new ReportsController().index(query === "" ? {} : { month: query.slice(7) });
    assert.match(page.html, new RegExp(`id="report-month-picker"[^>]*value="${month}"`), query);
    assert.match(text(page.html), /Total Assets \(Checking\/Savings\) \$500\.00 Total Liabilities \(Credit Cards\) \$800\.00 Net Worth -\$300\.00/);

    const [bar, line] = FakeChart.made;
    assert.equal(FakeChart.made.length, 2);
    assert.equal(bar.canvas.id, "spending-chart");
    assert.equal(bar.config.type, "bar");
    assert.deepEqual(bar.config.data.labels, ["Groceries", "Unassigned"]);
    assert.deepEqual(bar.config.data.datasets, [{ data: [122, 5], backgroundColor: "#000000", borderWidth: 0 }]);
    assert.equal(line.canvas.id, "trend-chart");
    assert.equal(line.config.type, "line");
    assert.equal(line.config.data.labels.length, 6);
    assert.deepEqual(line.config.data.datasets[0].data.slice(-1), [127]);
    assert.deepEqual({ ...line.config.data.datasets[0], data: undefined }, {
      data: undefined, borderColor: "#000000", borderWidth: 2, backgroundColor: "rgba(0,0,0,0.08)",
      fill: true, pointBackgroundColor: "#000", tension: 0,
    });
    for (const { config } of FakeChart.made) {
      const o = config.options;
      assert.equal(o.responsive, true);
      assert.equal(o.maintainAspectRatio, false);
      assert.equal(o.plugins.legend.display, false);
      assert.equal(o.scales.x.grid.display, false);
      assert.deepEqual(o.scales.x.ticks.font, { family: "monospace", size: 11 });
      assert.equal(o.scales.y.grid.color, "#e5e7eb");
      // The axis starts at 0 and reads like every other amount, whatever the process locale.
      assert.equal(o.scales.y.beginAtZero, true);
      assert.equal(o.scales.y.ticks.callback(10000), "$10,000.00");
    }
  }
});

test("a month without spending draws only the trend; without Chart.js the page still renders", async () => {
  globalThis.Chart = FakeChart;
  FakeChart.made = [];
  let page = stubPage("/reports?month=2020-02");
  withCanvases(page);
  await new ReportsController().index({ month: "2020-02" });
  assert.match(text(page.html), /No spending data for February 2020\./);
  assert.deepEqual(FakeChart.made.map((c) => c.config.type), ["line"]);
  assert.deepEqual(FakeChart.made[0].config.data.labels,
    ["September 2019", "October 2019", "November 2019", "December 2019", "January 2020", "February 2020"]);

  // A second visit lets go of the first visit's charts.
  const first = FakeChart.made[0];
  page = stubPage("/reports?month=2020-02");
  withCanvases(page);
  await new ReportsController().index({ month: "2020-02" });
  assert.equal(first.destroyed, true);

  delete globalThis.Chart;
  page = stubPage("/reports");
  withCanvases(page);
  await new ReportsController().index({});
  assert.match(page.html, /<canvas id="trend-chart">/);
});

test("an action overtaken by a newer dispatch neither draws nor binds nor charts", async () => {
  const { beginDispatch } = await import("/js/mvc/controllers/application_controller.js");
  globalThis.Chart = FakeChart;
  FakeChart.made = [];
  const page = stubPage("/reports");
  // The newer screen's picker and canvases are in the page.
  const bound = [];
  const lookup = document.getElementById;
  document.getElementById = (id) =>
    id === "report-month-picker" ? { addEventListener: (type) => bound.push(type) }
      : id.endsWith("-chart") ? { id } : lookup(id);
  const late = new ReportsController();
  late.dispatchId = beginDispatch();
  const loading = late.index({ month: "2020-02" });
  beginDispatch(); // the user has moved on
  await loading;
  assert.equal(page.html, "");
  assert.deepEqual(FakeChart.made, []);
  assert.deepEqual(bound, []);
});
