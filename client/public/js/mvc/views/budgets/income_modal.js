// The month's income transactions, in a modal over the budget or the dashboard.
import { escape, formatCurrency, formatDate, monthLabel, modal, dividedList, dataRow } from "slabwork-js";

const displayName = (t) => (t.merchant_name ? t.merchant_name : t.name);

function incomeRow(t) {
  return dataRow(
    `<p class="truncate font-bold uppercase">${escape(displayName(t))}</p>` +
      `<p class="text-xs text-gray-500">${formatDate(t.date)}</p>`,
    `<span class="font-bold text-green-600">+${formatCurrency(Math.abs(Number(t.amount) || 0))}</span>`,
  );
}

export function incomeModal({ month, transactions }) {
  const n = transactions.length;
  const total = transactions.reduce((sum, t) => sum + Math.abs(Number(t.amount) || 0), 0);
  const subtitle = n ? `${n} transaction${n === 1 ? "" : "s"} · ${formatCurrency(total)} total` : "";
  const body = n
    ? dividedList(transactions.map(incomeRow))
    : `<p class="px-4 py-8 text-center text-sm font-bold text-gray-400">No income transactions this month.</p>`;
  return modal(`Income — ${monthLabel(month)}`, body, { size: "2xl", subtitle, scrollable: true });
}
