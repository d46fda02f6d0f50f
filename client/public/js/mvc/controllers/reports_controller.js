// The reports screen. The database does the adding up: the month's spending by
// category and the six-month trend follow the budget's rule of what counts as
// spending (parts under their categories, refunds lowering it), and the top
// merchants are one grouped read.
import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { Account } from "/js/mvc/models/account.js";
import { isMonthKey } from "/js/mvc/models/budget.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { index } from "/js/mvc/views/reports/index.js";
import { currentMonth, formatCurrency, monthLabel } from "/js/mvc/views/shared/_helpers.js";

export const TREND_MONTHS = 6;
export const TOP_MERCHANTS = 8;
const DAY_MS = 24 * 60 * 60 * 1000;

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

/** The six month keys of the trend, oldest first, ending with `month`. */
export function trendMonths(month) {
  const keys = [];
  for (let i = TREND_MONTHS - 1; i >= 0; i--) keys.push(shiftMonth(month, -i));
  return keys;
}

/** Assets, liabilities and net worth from the account rows. */
export function netWorthOf(accountRows) {
  const balanceOf = (type) => accountRows
    .filter((a) => a.account_type === type)
    .reduce((sum, a) => sum + (Number(a.current_balance) || 0), 0);
  const assets = balanceOf("depository");
  const liabilities = balanceOf("credit");
  return { assets, liabilities, net: assets - liabilities };
}

/** Every figure of the screen for `month`; `now` is the moment the last-thirty-days window ends. */
export async function loadReports(month, now = Date.now()) {
  const keys = trendMonths(month);
  const [spendingByCategory, byMonth, topMerchants, accountRows] = await Promise.all([
    Transaction.spendingByCategoryName(month),
    Transaction.spendingByMonth(keys[0], keys[keys.length - 1]),
    Transaction.topMerchants(cutoffDate(now), TOP_MERCHANTS),
    Account.all(),
  ]);
  return {
    month,
    spendingByCategory,
    monthlyTrend: keys.map((key) => ({ month: key, amount: byMonth.get(key) ?? 0 })),
    topMerchants,
    netWorth: netWorthOf(accountRows),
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
        // From 0, so a filled area does not make small swings look large.
        beginAtZero: true,
        grid: { color: "#e5e7eb" },
        ticks: { font: TICK_FONT, callback: (value) => formatCurrency(value) },
      },
    },
  };
}

export class ReportsController extends ApplicationController {
  async index({ month } = {}) {
    // The picker only gives month keys; a hand-made address falls back to this month.
    const selected = month && isMonthKey(month) ? month : currentMonth();
    const report = await loadReports(selected);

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
