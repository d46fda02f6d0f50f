// The modal "Sync from Date": the date a backfill starts from.
import { escape, formField, formInput, modal } from "slabwork-js";

/** The UTC calendar date of the moment one year before `now`. */
export function oneYearAgo(now = new Date()) {
  const d = new Date(now.getTime());
  d.setUTCFullYear(d.getUTCFullYear() - 1);
  return d.toISOString().slice(0, 10);
}

export function syncFromDateModal(now = new Date()) {
  const body = `<div class="p-6 space-y-4">` +
    formField("Fetch transactions from",
      formInput(`type="date" id="sync-from-date-input" value="${escape(oneYearAgo(now))}"`, "font-mono")) +
    `<p class="text-xs text-gray-500 font-bold">Fetches all transactions from this date through today and saves any that are missing.</p>` +
    `<p id="sync-from-date-status" class="hidden text-sm font-bold text-gray-600 uppercase tracking-wide"></p>` +
    `<button type="button" id="sync-from-date-submit" class="btn-primary w-full">Sync</button>` +
    `</div>`;
  return modal("Sync from Date", body);
}
