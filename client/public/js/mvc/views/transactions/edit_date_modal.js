// The modal "Move Transaction Date".
import { escape, formatDate, formField, modal } from "slabwork-js";

export function editDateModal({ id, date, original_date } = {}) {
  const original = original_date
    ? `<p class="mt-1 text-xs text-gray-400">Original: ${formatDate(original_date)}</p>` : "";
  const body = `<div class="p-4" data-transaction-id="${escape(id)}">` +
    `<p class="label">From</p>` +
    `<p class="font-black uppercase">${formatDate(date)}</p>${original}` +
    `<div class="mt-4">${formField("To",
      `<input type="date" id="edit-date-input" class="input" value="${escape(date ?? "")}">`)}</div>` +
    `<button type="button" id="edit-date-submit" class="btn-primary w-full justify-center">Move</button>` +
    `</div>`;
  return modal("Move Transaction Date", body);
}
