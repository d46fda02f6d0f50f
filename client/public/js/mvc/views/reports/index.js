// The reports screen: the two chart cards, the net-worth snapshot and the top merchants.
import {
  escape,
  formatCurrency,
  monthLabel,
  pageHeader,
  cardWithHeader,
  dividedList,
  progressBar,
} from "slabwork-js";
import { cents } from "/js/money.js";

/** The share of the largest sum, one decimal; "0" when the largest is not above 0. */
export function merchantShare(amount, largest) {
  if (!(largest > 0)) return "0";
  return ((Number(amount) || 0) / largest * 100).toFixed(1);
}

function chartBody(canvasId) {
  return `<div class="relative h-80 p-4"><canvas id="${canvasId}"></canvas></div>`;
}

function netWorthCard({ assets = 0, liabilities = 0, net = 0 }) {
  const row = (label, value, classes) =>
    `<div class="flex items-center justify-between gap-4 px-4 py-3">` +
    `<span class="text-sm font-bold uppercase">${label}</span><span class="font-bold ${classes}">${formatCurrency(value)}</span></div>`;
  const netRow = `<div class="flex items-center justify-between gap-4 bg-black px-4 py-4">` +
    `<span class="text-sm font-black uppercase text-white">Net Worth</span>` +
    `<span class="text-2xl font-black ${cents(net) < 0 ? "text-red-400" : "text-yellow-400"}">${formatCurrency(net)}</span></div>`;
  return cardWithHeader("Net Worth Snapshot", dividedList([
    row("Total Assets (Checking/Savings)", assets, "text-green-600"),
    row("Total Liabilities (Credit Cards)", liabilities, "text-red-600"),
    netRow,
  ]));
}

function merchantsCard(topMerchants) {
  if (topMerchants.length === 0) {
    return cardWithHeader("Top Merchants (Last 30 Days)",
      `<p class="px-4 py-3 text-sm text-gray-500">No merchant data yet.</p>`);
  }
  const largest = topMerchants[0].amount;
  const rows = topMerchants.map((m, i) =>
    `<div class="px-4 py-3">` +
      `<div class="flex items-center justify-between gap-4">` +
        `<div class="flex min-w-0 items-center gap-3">` +
          `<span class="w-5 shrink-0 text-xs font-black text-gray-400">${i + 1}</span>` +
          `<span class="truncate font-bold uppercase">${escape(m.name)}</span></div>` +
        `<span class="shrink-0 font-bold">${formatCurrency(m.amount)}</span>` +
      `</div>` +
      `<div class="mt-2">${progressBar(merchantShare(m.amount, largest), "bg-black",
        { label: `${formatCurrency(m.amount)}, ${merchantShare(m.amount, largest)}% of the top merchant's` })}</div>` +
    `</div>`);
  return cardWithHeader("Top Merchants (Last 30 Days)", dividedList(rows));
}

export function index({ month, spendingByCategory = [], topMerchants = [], netWorth = {}, monthlyTrend = [] }) {
  const label = escape(monthLabel(month));
  const picker = `<input type="month" id="report-month-picker" aria-label="Month" ` +
    `class="input w-auto font-mono" value="${escape(month)}">`;
  const spendingBody = spendingByCategory.length > 0
    ? chartBody("spending-chart")
    : `<div class="flex h-80 items-center justify-center p-4">` +
      `<p class="text-sm font-bold text-gray-500">No spending data for ${label}.</p></div>`;

  return pageHeader("Reports", picker) +
    `<div class="mb-6 grid grid-cols-1 gap-6 lg:grid-cols-2">` +
      cardWithHeader(`Spending by Category — ${label}`, spendingBody) +
      cardWithHeader("Monthly Spending (Last 6 Months)", chartBody("trend-chart")) +
    `</div>` +
    `<div class="grid grid-cols-1 items-start gap-6 lg:grid-cols-2">` +
      netWorthCard(netWorth) +
      merchantsCard(topMerchants) +
    `</div>`;
}
