// Sinking funds: the list of cards with their progress, and the new-fund page.
import {
  escape,
  formatCurrency,
  pageHeader,
  card,
  emptyState,
  progressBar,
  formCard,
  formField,
  formInput,
  formTextarea,
  currencyInput,
  formActions,
  modal,
} from "slabwork-js";

import { barLabel } from "/js/mvc/views/shared/_helpers.js";

const SHORT_MONTH_YEAR = new Intl.DateTimeFormat("en-US", { month: "short", year: "numeric" });

/** "Target: Dec 2026", the date read as local midnight; empty without a target date. */
export function targetLabel(targetDate) {
  if (!targetDate) return "";
  const d = new Date(`${targetDate}T00:00:00`);
  return `Target: ${Number.isNaN(d.getTime()) ? escape(targetDate) : SHORT_MONTH_YEAR.format(d)}`;
}

/** The share of the goal saved, at most 100; 0 without a goal. */
export function fundProgress(fund) {
  const goal = Number(fund.goal_amount) || 0;
  const current = Number(fund.current_amount) || 0;
  return goal > 0 ? Math.min(100, (current / goal) * 100) : 0;
}

function fundCard(fund) {
  const id = Number(fund.id);
  const progress = fundProgress(fund);
  const funded = progress >= 100;
  const target = targetLabel(fund.target_date);
  const emoji = fund.emoji ? `${escape(fund.emoji)} ` : "";
  const name = escape(fund.name);
  return `<div id="sinking_fund_${id}" class="card">` +
    `<div class="card-header">` +
      `<div class="min-w-0">` +
        `<h2 class="truncate text-sm font-black uppercase tracking-widest text-white">${emoji}${escape(fund.name)}</h2>` +
        (target ? `<p class="text-xs font-bold normal-case tracking-normal text-gray-400">${target}</p>` : "") +
      `</div>` +
      `<button type="button" aria-label="Delete ${name}" class="cursor-pointer border-0 bg-transparent px-1 font-bold text-gray-400 hover:text-red-400" ` +
        `data-action-delete-fund data-fund-id="${id}" data-fund-name="${escape(fund.name)}">✕</button>` +
    `</div>` +
    `<div class="p-4">` +
      `<div class="flex items-baseline justify-between gap-2">` +
        `<span class="text-2xl font-black text-black">${formatCurrency(fund.current_amount)}</span>` +
        `<span class="text-sm text-gray-500">/ ${formatCurrency(fund.goal_amount)}</span>` +
      `</div>` +
      `<div class="mt-2">${progressBar(progress.toFixed(1), funded ? "bg-yellow-400" : "bg-black",
        { height: "h-3", label: barLabel(fund.current_amount, fund.goal_amount) })}</div>` +
      `<p class="mt-1 text-xs font-bold uppercase tracking-wide text-gray-500">${progress.toFixed(0)}% funded</p>` +
      (fund.notes ? `<p class="mt-2 text-xs text-gray-500">${escape(fund.notes)}</p>` : "") +
      `<div class="mt-4 flex items-stretch gap-2 border-t-2 border-black pt-4" data-fund-controls>` +
        `<form class="flex min-w-0 flex-1 gap-2" data-deposit-form data-fund-id="${id}">` +
          `<input type="text" inputmode="decimal" autocomplete="off" name="amount" placeholder="0.00" aria-label="Amount to add to ${name}" ` +
            `class="w-full min-w-0 border-2 border-black px-2 py-1 font-mono text-sm">` +
          `<button type="submit" aria-label="+ Add to ${name}" class="shrink-0 cursor-pointer border-2 border-black bg-black px-3 py-1 text-xs font-bold text-white hover:bg-yellow-400 hover:text-black">+ Add</button>` +
        `</form>` +
        `<button type="button" aria-label="− Use from ${name}" class="shrink-0 cursor-pointer border-2 border-black bg-white px-3 py-1 text-xs font-bold text-black hover:bg-yellow-400" ` +
          `data-action-withdraw-fund data-fund-id="${id}">− Use</button>` +
      `</div>` +
    `</div>` +
    `</div>`;
}

const newLink = (text, extra = "") =>
  `<a href="/sinking_funds/new" data-navigate="/sinking_funds/new" class="btn-primary ${extra}">${text}</a>`;

export function index({ funds }) {
  const body = funds.length
    ? `<div class="grid grid-cols-1 gap-6 md:grid-cols-2 lg:grid-cols-3">${funds.map(fundCard).join("")}</div>`
    : card(emptyState("No sinking funds yet.", "🏦") + `<div class="pb-8 text-center">${newLink("Create one")}</div>`);
  return pageHeader("Sinking Funds", newLink("+ New Fund")) + body;
}

export function newFund() {
  const form = `<form id="new-fund-form">` +
    `<div class="flex gap-3">` +
      `<div class="w-20 shrink-0">${formField("Icon", formInput(`name="emoji" maxlength="2"`, "text-center text-2xl"))}</div>` +
      `<div class="min-w-0 flex-1">${formField("Name", formInput(`name="name" required autofocus placeholder="e.g. Emergency Fund"`))}</div>` +
    `</div>` +
    formField("Goal Amount", currencyInput(`name="goal_amount" placeholder="0.00"`)) +
    formField("Target Date (optional)", formInput(`type="date" name="target_date"`)) +
    formField("Notes (optional)", formTextarea(`name="notes" rows="2" placeholder="What is this for?"`)) +
    formActions("Create Fund", { cancelHref: "/sinking_funds" }) +
    `</form>`;
  const cancel = `<a href="/sinking_funds" data-navigate="/sinking_funds" class="btn-secondary">Cancel</a>`;
  return pageHeader("New Sinking Fund", cancel) + formCard(form);
}

/** The desktop's question for a withdrawal: one amount, read like the prompt's answer. */
export function withdrawModal(fund) {
  const emoji = fund.emoji ? `${escape(fund.emoji)} ` : "";
  const form = `<form id="withdraw-form" class="p-4">` +
    formField("Amount to withdraw:", formInput(`name="amount" inputmode="decimal" autocomplete="off" placeholder="0.00"`)) +
    formActions("Withdraw") +
    `</form>`;
  return modal(`${emoji}${escape(fund.name ?? "")}`, form, { size: "md" });
}
