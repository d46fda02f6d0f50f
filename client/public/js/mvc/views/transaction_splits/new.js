// The modal "Split Transaction" and its rows.
import { escape, formatCurrency, modal } from "slabwork-js";
import { displayName } from "/js/mvc/views/transactions/index.js";

const sameId = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && Number(a) === Number(b);

/** The amount the parts must add up to: positive whatever the direction. */
export function splitTotal(transaction) {
  return Math.abs(Number(transaction?.amount) || 0);
}

/** One row: category, amount and the remove button. */
export function splitRow(categories = [], split = { budget_category_id: null, amount: 0 }) {
  const options = categories
    .map((c) => {
      const selected = sameId(c.id, split.budget_category_id) ? " selected" : "";
      return `<option value="${escape(c.id)}"${selected}>${escape(c.name)}</option>`;
    })
    .join("");
  const amount = Number(split.amount) > 0 ? escape(split.amount) : "";
  return `<div class="flex items-center gap-2" data-split-form-target="row">` +
    `<select name="splits[][budget_category_id]" required class="input flex-1" aria-label="Category">` +
    `<option value="">— Category —</option>${options}</select>` +
    `<input type="text" inputmode="decimal" autocomplete="off" name="splits[][amount]" placeholder="0.00" required ` +
    `value="${amount}" aria-label="Amount" class="input w-32 text-right" ` +
    `data-split-form-target="amount" data-action="input->split-form#validate">` +
    `<button type="button" aria-label="Remove row" class="cursor-pointer px-2 text-xl font-black text-gray-400 hover:text-red-600" ` +
    `data-action="click->split-form#removeRow">&times;</button>` +
    `</div>`;
}

/**
 * transaction: the row; categories: those offered; splits: the rows to show;
 * error: text or null; removable: the transaction is split, so the split can be taken off.
 */
export function newSplit({ transaction, categories = [], splits = [], error = null, removable = false }) {
  const total = splitTotal(transaction);
  const body = `<form id="splits-form" class="p-4">` +
    `<div class="space-y-2" data-split-form-target="rows">${splits.map((s) => splitRow(categories, s)).join("")}</div>` +
    `<div class="mt-3 flex items-center justify-between gap-4">` +
    `<button type="button" class="btn-secondary text-sm" data-action="click->split-form#addRow">+ Add row</button>` +
    `<span class="text-xs font-bold" data-split-form-target="remaining"></span></div>` +
    `<button type="submit" disabled class="btn-primary mt-4 w-full justify-center disabled:cursor-not-allowed disabled:opacity-50" ` +
    `data-split-form-target="submit">Save Splits</button>` +
    (removable
      ? `<button type="button" id="remove-split-btn" class="btn-danger mt-2 w-full justify-center text-sm">Remove split</button>`
      : "") +
    `</form>`;
  return modal("Split Transaction", body, {
    size: "lg",
    subtitle: `${escape(displayName(transaction))} · ${formatCurrency(total)}`,
    error: error ? escape(error) : "",
    attrs: `data-controller="split-form" data-split-form-total-value="${escape(total)}"`,
  });
}
