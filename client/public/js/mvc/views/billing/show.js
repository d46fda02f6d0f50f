// The Billing screen: balance, buying credits, usage totals and the latest paid
// calls. Every figure starts as a placeholder; the `billing` markup controller
// fills them in (the usage log with the rows built here) and runs the top-ups.
import { cardWithHeader, dataTable, escape, pageHeader, statGrid, statLabel, tableHeader } from "slabwork-js";
import { centsText } from "/js/money.js";

export const USAGE_HEADERS = ["Capability", "Provider", "Provider Fee", "Service Fee", "Total", "Status", "Date"];

const target = (name) => `data-billing-target="${name}"`;

function balanceCell() {
  return statLabel("Current Balance", "tracking-widest") +
    `<p class="text-4xl font-black text-black" ${target("balance")}>Loading…</p>` +
    `<p class="text-xs text-gray-400 mt-2" ${target("balanceNote")}></p>`;
}

function addCreditsCell() {
  const amount =
    `<div class="flex items-stretch border-2 border-black mb-4">` +
      `<span class="flex items-center bg-black px-3 font-bold text-white" aria-hidden="true">$</span>` +
      `<input type="text" inputmode="decimal" autocomplete="off" placeholder="10.00" aria-label="Amount in dollars" ` +
        `class="w-full min-w-0 px-3 py-2 font-mono text-black" ${target("addAmount")}>` +
    `</div>`;

  const savedCard =
    `<div class="hidden" ${target("savedCardSection")}>` +
      `<div class="border-2 border-black p-3 mb-2">` +
        `<p class="font-mono font-bold text-black whitespace-pre" ${target("savedCardLabel")}>—</p>` +
        `<p class="text-xs font-bold uppercase tracking-wide text-gray-500">Saved card</p>` +
      `</div>` +
      `<button type="button" class="mb-3 cursor-pointer text-xs font-bold text-gray-600 underline hover:text-black" ` +
        `data-action="billing#showNewCardForm">Use different card</button>` +
      `<button type="button" class="btn-primary w-full justify-center" data-action="billing#topUpSaved">Top Up</button>` +
    `</div>`;

  const newCard =
    `<div class="hidden" ${target("newCardSection")}>` +
      `<div id="stripe-card-element" class="border-2 border-black bg-white p-3 mb-3"></div>` +
      `<button type="button" class="btn-primary w-full justify-center" data-action="billing#topUpNewCard">Pay &amp; Add Credits</button>` +
    `</div>`;

  const dev =
    `<div class="hidden" ${target("devSection")}>` +
      `<form data-action="submit->billing#addCreditsDev">` +
        `<button type="submit" class="btn-primary w-full justify-center">Add Credits (Dev)</button>` +
      `</form>` +
    `</div>`;

  return statLabel("Add Credits", "tracking-widest mb-4") + amount + savedCard + newCard + dev +
    `<p class="text-xs mt-3 font-bold text-gray-500" ${target("addStatus")}></p>`;
}

function figure(label, name) {
  return statLabel(label, "text-gray-400 tracking-widest") +
    `<p class="text-2xl font-black text-white" ${target(name)}>—</p>`;
}

export function show() {
  const header = pageHeader("Billing",
    `<button type="button" class="btn-secondary text-sm" data-action="billing#refresh">Refresh</button>`);

  const grid = { responsive: false, cols: 2, mb: "mb-8", gap: "4" };
  const balance = statGrid([
    { html: balanceCell(), bg: "bg-white" },
    { html: addCreditsCell(), bg: "bg-white" },
  ], { ...grid, padding: "p-6" });
  const totals = statGrid([
    { html: figure("Total Calls", "totalCalls"), bg: "bg-black" },
    { html: figure("Total Spent", "totalSpent"), bg: "bg-black" },
  ], { ...grid, padding: "p-4" });

  const usage = cardWithHeader("Recent Capability Calls", dataTable(
    USAGE_HEADERS.map(tableHeader),
    [`<tr><td colspan="${USAGE_HEADERS.length}" class="px-4 py-6 text-center text-sm text-gray-500">Loading…</td></tr>`],
    [`<p class="px-4 py-6 text-center text-sm text-gray-500">Loading…</p>`],
    { bodyAttrs: target("usageBody"), mobileAttrs: target("usageCards") },
  ));

  return `<div data-controller="billing">${header}${balance}${totals}${usage}</div>`;
}

// The usage log, drawn into the table body and the card list once it arrives.
// Its fees show four decimals, so fractions of a cent show.
const FEE_DIGITS = 4;

function invokedAtText(invokedAt, locale = undefined) {
  if (!invokedAt) return "—";
  const date = new Date(invokedAt);
  if (Number.isNaN(date.getTime())) return "—";
  return date.toLocaleString(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

const statusClass = (status) => (status === "success" ? "text-green-600 font-bold" : "text-red-600 font-bold");

export function usageRowsHtml(logs, locale = undefined) {
  if (!logs.length) {
    return `<tr><td colspan="${USAGE_HEADERS.length}" class="px-4 py-6 text-center text-sm text-gray-500">No paid calls yet</td></tr>`;
  }
  return logs.map((r) =>
    `<tr class="border-t-2 border-black">` +
      `<td class="px-4 py-2 font-mono uppercase">${escape(r.capability)}</td>` +
      `<td class="px-4 py-2">${escape(r.provider || "—")}</td>` +
      `<td class="px-4 py-2">${centsText(r.raw_cost_cents, FEE_DIGITS)}</td>` +
      `<td class="px-4 py-2">${centsText(r.markup_cents, FEE_DIGITS)}</td>` +
      `<td class="px-4 py-2 font-bold">${centsText(r.total_charged_cents, FEE_DIGITS)}</td>` +
      `<td class="px-4 py-2 ${statusClass(r.status)}">${escape(r.status)}</td>` +
      `<td class="px-4 py-2 text-gray-500">${escape(invokedAtText(r.invoked_at, locale))}</td>` +
    `</tr>`).join("");
}

export function usageCardsHtml(logs, locale = undefined) {
  if (!logs.length) return `<p class="px-4 py-6 text-center text-sm text-gray-500">No paid calls yet</p>`;
  return logs.map((r) =>
    `<div class="px-4 py-3">` +
      `<div class="flex justify-between gap-4"><span class="font-mono font-bold uppercase">${escape(r.capability)}</span>` +
        `<span class="font-bold">${centsText(r.total_charged_cents, FEE_DIGITS)}</span></div>` +
      `<div class="text-xs text-gray-600">${escape(r.provider || "—")} · ${centsText(r.raw_cost_cents, FEE_DIGITS)} + ${centsText(r.markup_cents, FEE_DIGITS)} ` +
        `<span class="${statusClass(r.status)}">${escape(r.status)}</span></div>` +
      `<div class="text-xs text-gray-400">${escape(invokedAtText(r.invoked_at, locale))}</div>` +
    `</div>`).join("");
}
