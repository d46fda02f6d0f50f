// A category's page: every transaction assigned to it, thirty at a time.
import { escape, formatCurrency, formatDate, pageHeader, card, scrollSentinel } from "slabwork-js";

const displayName = (t) => (t.merchant_name ? t.merchant_name : t.name);

/**
 * What a row of a category's list counts for that category (`category_amount`,
 * signed: a refund below 0), so the rows add up to the category's spent figure;
 * `whole` is the transaction's own amount, shown beside a split's part, and
 * `counts` is false for income and transfers, which count nowhere.
 */
export function categoryShare(t) {
  const counts = Number(t.is_income) !== 1 && Number(t.untracked) !== 1;
  const counted = counts ? Number(t.category_amount ?? t.amount) || 0 : 0;
  const whole = Math.abs(Number(t.amount) || 0);
  const split = Number(t.is_split) === 1 || !counts;
  const why = !counts ? (Number(t.is_income) === 1 ? "income" : "transfer") : "";
  const beside = split ? ` of ${formatCurrency(whole)}${why ? `, ${why}` : ""}` : "";
  return { counted, whole, counts, beside };
}

/**
 * What a row counts for its category, as both of the category's lists show it:
 * in the direction of their header, which counts spending, so spending is
 * positive (red) and a refund negative (green); a split's part stands before
 * its whole, and income or a transfer reads $0.00 with why.
 */
export function shareAmount(t) {
  const share = categoryShare(t);
  const colour = !share.counts ? "text-gray-400" : share.counted < 0 ? "text-green-600" : "text-red-600";
  const beside = share.beside ? `<span class="text-xs font-bold normal-case text-gray-400">${share.beside}</span>` : "";
  return `<span class="font-black ${colour}">${formatCurrency(share.counted)}</span>${beside}`;
}

/** One transaction of a category's page, with what it counts there (see shareAmount). */
export function transactionRow(t) {
  const amount = shareAmount(t);
  const moved = t.original_date ? ` <span class="normal-case text-gray-400">(moved)</span>` : "";
  const moveDate =
    `<button type="button" title="Move date" aria-label="Move date of ${escape(displayName(t))} on ${formatDate(t.date)}" class="cursor-pointer border-0 bg-transparent p-0 text-gray-300 hover:text-black" ` +
    `data-controller="transaction-edit-date" data-transaction-edit-date-id-value="${escape(t.id)}" ` +
    `data-transaction-edit-date-date-value="${escape(t.date ?? "")}" ` +
    `data-transaction-edit-date-original-date-value="${escape(t.original_date ?? "")}" ` +
    `data-action="click->transaction-edit-date#open">✎</button>`;
  return `<div class="flex items-center justify-between gap-4 border-b-2 border-black px-4 py-3 last:border-b-0">` +
    `<div class="min-w-0">` +
      `<p class="truncate font-bold uppercase">${escape(displayName(t))}</p>` +
      `<p class="text-xs uppercase text-gray-500">${moveDate} ${formatDate(t.date)}${moved}</p>` +
    `</div>` +
    `<div class="shrink-0 text-right">${amount}</div>` +
    `</div>`;
}

export function transactions({ category, transactions, totalSpent, paginator }) {
  const title = (category?.emoji ? `${escape(category.emoji)} ` : "") + escape(category?.name);
  const back = category?.budget_month ? `/budgets/${category.budget_month}` : "/budgets";
  const action = `<a href="${escape(back)}" data-navigate="${escape(back)}" class="btn-secondary px-3 py-1 text-xs">← Budget</a>`;
  const header = transactions.length
    ? `<div class="card-header">` +
      `<span id="tx-count" class="text-xs font-bold text-gray-400">${escape(paginator.countLabel)}</span>` +
      `<span class="text-sm font-black text-white">${formatCurrency(totalSpent)} spent</span></div>`
    : "";
  const list = transactions.length
    ? transactions.map(transactionRow).join("")
    : `<p class="px-4 py-8 text-center text-sm font-bold text-gray-400">No transactions.</p>`;
  const more = paginator.hasMore ? scrollSentinel() : "";
  return pageHeader(title, action) + card(`${header}<div id="transactions-list">${list}</div>${more}`);
}
