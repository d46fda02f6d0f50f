// The Billing screen: balance, buying credits, usage totals and the latest paid
// calls. Every figure starts as a placeholder; the `billing` markup controller
// fills them in and runs the top-ups.
import { cardWithHeader, dataTable, pageHeader, statGrid, statLabel, tableHeader } from "slabwork-js";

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
      `<input type="number" step="0.01" min="0.01" placeholder="10.00" inputmode="decimal" aria-label="Amount in dollars" ` +
        `class="w-full min-w-0 px-3 py-2 font-mono text-black outline-none" ${target("addAmount")}>` +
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
