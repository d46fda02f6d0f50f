// The reports screen in headless Chromium with the real Chart.js.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { withPage, closeAll, openApp as open, pageRun as run } from "../../support/browser.js";

after(closeAll);

const currentMonth = (page) => page.evaluate(() => import("slabwork-js").then((k) => k.currentMonth()));

// What Chart.js drew on a canvas: its type, labels, data and the y axis's tick labels.
const chartOn = (page, id) => page.evaluate((canvasId) => {
  const canvas = document.getElementById(canvasId);
  const chart = canvas && window.Chart.getChart(canvas);
  if (!chart) return null;
  return {
    type: chart.config.type,
    labels: chart.data.labels,
    data: chart.data.datasets[0].data,
    yTicks: chart.scales.y.ticks.map((t) => t.label),
    height: canvas.getBoundingClientRect().height,
  };
}, id);

async function seed(page, month) {
  await run(page, "INSERT INTO plaid_items (user_id, institution_name) VALUES (1, 'Bank')");
  await run(page, "INSERT INTO accounts (plaid_item_id, plaid_account_id, name, account_type, current_balance) VALUES (1, 'c', 'Checking', 'depository', 2500)");
  await run(page, "INSERT INTO accounts (plaid_item_id, plaid_account_id, name, account_type, current_balance) VALUES (1, 'v', 'Visa', 'credit', 3000)");
  await run(page, "INSERT INTO category_groups (name) VALUES ('G')");
  await run(page, "INSERT INTO budgets (user_id, month) VALUES (1, ?)", [`${month}-01`]);
  await run(page, "INSERT INTO budget_categories (budget_id, category_group_id, name) VALUES (1, 1, 'Rent')");
  const tx = (name, amount, extra = {}) => {
    const cols = ["account_id", "name", "amount", "date", ...Object.keys(extra)];
    return run(page, `INSERT INTO transactions (${cols.join(", ")}) VALUES (${cols.map(() => "?").join(", ")})`,
      [1, name, amount, `${month}-01`, ...Object.values(extra)]);
  };
  await tx("Landlord", 1200, { budget_category_id: 1 });
  await tx("Corner <shop>", 30);
  await tx("Salary", -5000, { is_income: 1 });
}

test("both charts drawn from the month's spending; the picker moves to a month without any", async () => {
  await withPage(async ({ page, url, logs }) => {
    await open(page, url, "/reports");
    const month = await currentMonth(page);
    await seed(page, month);
    await open(page, url, "/reports?month=");
    assert.equal(await page.inputValue("#report-month-picker"), month);

    const bar = await chartOn(page, "spending-chart");
    assert.equal(bar.type, "bar");
    assert.deepEqual(bar.labels, ["Rent", "Unassigned"]);
    assert.deepEqual(bar.data, [1200, 30]);
    // Axis ticks read like every other amount, thousands separators included.
    assert.ok(bar.yTicks.every((t) => /^\$[\d,]+\.\d\d$/.test(t)), bar.yTicks.join(" "));
    assert.ok(bar.yTicks.includes("$1,200.00") || bar.yTicks.includes("$1,000.00"), bar.yTicks.join(" "));
    assert.ok(bar.height > 200 && bar.height <= 320, `canvas height ${bar.height}`);

    const line = await chartOn(page, "trend-chart");
    assert.equal(line.type, "line");
    assert.equal(line.labels.length, 6);
    assert.deepEqual(line.data.slice(-1), [1230]);
    assert.deepEqual(line.data.slice(0, 5), [0, 0, 0, 0, 0]);

    const text = await page.textContent("#main-content");
    assert.match(text, /Total Assets \(Checking\/Savings\)\$2,500\.00/);
    assert.match(text, /Net Worth-\$500\.00/);
    assert.match(text, /1Landlord\$1,200\.00/);
    assert.match(text, /2Corner <shop>\$30\.00/);

    // The picker: a new history entry for the chosen month, which has no spending.
    await page.fill("#report-month-picker", "2020-02");
    await page.waitForURL(url("/reports?month=2020-02"));
    await page.locator("text=No spending data for February 2020.").waitFor();
    assert.equal(await page.locator("#spending-chart").count(), 0);
    await page.waitForFunction(() => window.Chart.getChart(document.getElementById("trend-chart"))?.data.labels.at(-1) === "February 2020");
    assert.deepEqual((await chartOn(page, "trend-chart")).data, [0, 0, 0, 0, 0, 0]);

    await page.goBack();
    await page.waitForFunction(() => document.getElementById("spending-chart") && window.Chart.getChart(document.getElementById("spending-chart")));
    assert.equal(await page.inputValue("#report-month-picker"), month);
    assert.ok(!logs.some((l) => l.startsWith("pageerror") || l.startsWith("error")), logs.join("\n"));
  });
});

test("without the charting library the page keeps its cards and figures", async () => {
  await withPage(async ({ page, context, url }) => {
    await context.route("**/assets/chart.umd.js", (route) => route.abort());
    await open(page, url, "/reports");
    await page.locator("text=Net Worth Snapshot").waitFor();
    assert.equal(await page.evaluate(() => typeof window.Chart), "undefined");
    assert.equal(await page.locator("#trend-chart").count(), 1);
    assert.match(await page.textContent("#main-content"), /No merchant data yet\./);
    assert.match(await page.textContent("#main-content"), /Net Worth\$0\.00/);
  });
});
