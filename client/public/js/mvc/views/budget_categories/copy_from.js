// The copy screen of an address that was not the user's own click (a returned-to
// or typed address, Back or Forward): what a copy would bring into the month,
// and the button that does it.
import { escape, formatCurrency, monthLabel, pageHeader, card } from "slabwork-js";

const counted = (n) => `${n} ${n === 1 ? "category" : "categories"}`;

export function copyFrom({ month, fromMonth, categories }) {
  const back = `/budgets/${month}`;
  const cancel = `<a href="${escape(back)}" data-navigate="${escape(back)}" class="btn-secondary text-sm">Cancel</a>`;
  const header = pageHeader(`Copy into ${monthLabel(month)}`, cancel);
  if (categories.length === 0) {
    return header + card(`<p class="p-6 text-sm font-bold text-gray-500" data-nothing-to-copy>` +
      `Nothing to copy: ${monthLabel(fromMonth)} has no categories.</p>`);
  }
  const rows = categories.map((c) =>
    `<li class="flex justify-between gap-4 px-6 py-2"><span class="font-bold uppercase">` +
    `${c.emoji ? `${escape(c.emoji)} ` : ""}${escape(c.name)}</span>` +
    `<span class="font-mono">${formatCurrency(c.planned_amount)}</span></li>`).join("");
  return header + card(
    `<p class="px-6 pt-6 text-sm font-bold">Copy ${counted(categories.length)} from ${monthLabel(fromMonth)}:</p>` +
    `<ul class="py-3 text-sm" data-copy-list>${rows}</ul>` +
    `<div class="px-6 pb-6"><button type="button" id="copy-from-btn" class="btn-primary">` +
    `Copy ${counted(categories.length)}</button></div>`,
  );
}
