// The reports screen. Two reads, everything else in memory: the month's breakdown,
// the six-month trend and the top merchants all come from one pass over the live
// spending rows.
import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { dbExec } from "/js/db.js";
import { isMonthKey } from "/js/mvc/models/budget.js";
import { monthRange } from "/js/mvc/models/transaction.js";
import { index } from "/js/mvc/views/reports/index.js";
import { currentMonth, monthLabel } from "/js/mvc/views/shared/_helpers.js";

// Spending is neither income nor a transfer; splits are not read, so a split
// transaction counts whole under its (missing) direct category.
export const SPENDING_SQL = `SELECT t.id, t.name, t.merchant_name, t.amount, t.date, bc.name AS category_name
  FROM transactions t
  LEFT JOIN budget_categories bc ON bc.id = t.budget_category_id
  WHERE t.deleted_at IS NULL AND t.is_income = 0 AND t.untracked = 0`;

export const ACCOUNTS_SQL = `SELECT a.*, pi.institution_name
  FROM accounts a
  INNER JOIN plaid_items pi ON pi.id = a.plaid_item_id`;

export const TREND_MONTHS = 6;
export const TOP_MERCHANTS = 8;
const DAY_MS = 24 * 60 * 60 * 1000;

const abs = (row) => Math.abs(Number(row.amount) || 0);
const pad = (n) => String(n).padStart(2, "0");

/** The month key `offset` whole months from `month`, across year ends. */
export function shiftMonth(month, offset) {
  const [y, m] = month.split("-").map(Number);
  const index = y * 12 + (m - 1) + offset;
  return `${String(Math.floor(index / 12)).padStart(4, "0")}-${pad((index % 12) + 1)}`;
}

/** The UTC calendar date thirty days of 24 hours before `now`. */
export function cutoffDate(now = Date.now()) {
  return new Date(now - 30 * DAY_MS).toISOString().slice(0, 10);
}

function addTo(map, key, amount) {
  map.set(key, (map.get(key) ?? 0) + amount);
}

// Largest first; equal sums keep no particular order.
const byAmount = (map) => [...map].map(([name, amount]) => ({ name, amount })).sort((a, b) => b.amount - a.amount);

/**
 * Every figure of the screen from the two result sets. Dates compare as text.
 * `now` is the moment the last-thirty-days window ends.
 */
export function computeReports({ month, spendingRows, accountRows, now = Date.now() }) {
  const { start, end } = monthRange(month);
  const trendKeys = [];
  for (let i = TREND_MONTHS - 1; i >= 0; i--) trendKeys.push(shiftMonth(month, -i));
  const cutoff = cutoffDate(now);

  const byCategory = new Map();
  const byMonth = new Map(trendKeys.map((k) => [k, 0]));
  const byMerchant = new Map();
  for (const row of spendingRows) {
    const date = String(row.date ?? "");
    const amount = abs(row);
    if (date >= start && date < end) addTo(byCategory, row.category_name ?? "Unassigned", amount);
    const key = date.slice(0, 7);
    if (byMonth.has(key)) addTo(byMonth, key, amount);
    if (date >= cutoff) addTo(byMerchant, row.merchant_name || row.name || "Unknown", amount);
  }

  const balanceOf = (type) => accountRows
    .filter((a) => a.account_type === type)
    .reduce((sum, a) => sum + (Number(a.current_balance) || 0), 0);
  const assets = balanceOf("depository");
  const liabilities = balanceOf("credit");

  return {
    month,
    spendingByCategory: byAmount(byCategory),
    monthlyTrend: trendKeys.map((key) => ({ month: key, amount: byMonth.get(key) })),
    topMerchants: byAmount(byMerchant).slice(0, TOP_MERCHANTS),
    netWorth: { assets, liabilities, net: assets - liabilities },
  };
}

// Charts of the previous visit: their canvases are gone, so let them go too.
let liveCharts = [];

const TICK_FONT = { family: "monospace", size: 11 };

function sharedOptions() {
  return {
    responsive: true,
    maintainAspectRatio: false,
    plugins: { legend: { display: false } },
    scales: {
      x: { grid: { display: false }, ticks: { font: TICK_FONT } },
      y: {
        grid: { color: "#e5e7eb" },
        ticks: { font: TICK_FONT, callback: (value) => `$${Number(value).toLocaleString()}` },
      },
    },
  };
}

export class ReportsController extends ApplicationController {
  async index({ month } = {}) {
    // The picker only gives month keys; a hand-made address falls back to this month.
    const selected = month && isMonthKey(month) ? month : currentMonth();
    const [spendingRows, accountRows] = await Promise.all([dbExec(SPENDING_SQL), dbExec(ACCOUNTS_SQL)]);
    const report = computeReports({ month: selected, spendingRows, accountRows });

    this.render(index(report));
    // Overtaken by a newer screen: its picker and canvases are not ours to bind or draw on.
    if (this.isStale) return;
    document.getElementById("report-month-picker")?.addEventListener("change", (event) => {
      this.navigate(`/reports?month=${encodeURIComponent(event.target.value)}`);
    });
    this._renderCharts(report);
  }

  _renderCharts({ spendingByCategory, monthlyTrend }) {
    const Chart = globalThis.Chart;
    if (typeof Chart !== "function") return;
    for (const chart of liveCharts) chart.destroy();
    liveCharts = [];

    const spending = document.getElementById("spending-chart");
    if (spending && spendingByCategory.length > 0) {
      liveCharts.push(new Chart(spending, {
        type: "bar",
        data: {
          labels: spendingByCategory.map((c) => c.name),
          datasets: [{ data: spendingByCategory.map((c) => c.amount), backgroundColor: "#000000", borderWidth: 0 }],
        },
        options: sharedOptions(),
      }));
    }

    const trend = document.getElementById("trend-chart");
    if (trend) {
      liveCharts.push(new Chart(trend, {
        type: "line",
        data: {
          labels: monthlyTrend.map((m) => monthLabel(m.month)),
          datasets: [{
            data: monthlyTrend.map((m) => m.amount),
            borderColor: "#000000",
            borderWidth: 2,
            backgroundColor: "rgba(0,0,0,0.08)",
            fill: true,
            pointBackgroundColor: "#000",
            tension: 0,
          }],
        },
        options: sharedOptions(),
      }));
    }
  }
}
