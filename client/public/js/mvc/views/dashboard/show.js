// The home screen: the month's figures, its categories, the newest transactions,
// accounts and funds, and the shortcuts to assigning, syncing and linking a bank.
import {
  escape,
  formatCurrency,
  formatDate,
  pageHeader,
  card,
  cardWithHeader,
  dividedList,
  dataRow,
  statGrid,
  statLabel,
  statValue,
  progressBar,
  alertBox,
  alertBanner,
} from "slabwork-js";
import { displayName, shownAmount } from "/js/mvc/views/transactions/index.js";
import { barLabel, syncItems } from "/js/mvc/views/shared/_helpers.js";
import { cents } from "/js/money.js";

const num = (v) => Number(v) || 0;

function link(path, text, classes, name = "") {
  const p = escape(path);
  const label = name ? ` aria-label="${name}"` : "";
  return `<a href="${p}" data-navigate="${p}"${label} class="${classes}">${text}</a>`;
}

const HEADER_LINK = "text-xs font-bold uppercase text-yellow-400 hover:text-white";

/** Share of `whole` that `part` is, capped at 100, one decimal; "0" when `whole` is not above 0. */
export function barPercent(part, whole) {
  const w = num(whole);
  if (!(w > 0)) return "0";
  return Math.min(100, (num(part) / w) * 100).toFixed(1);
}

/** A category is over budget when its plan minus its spending is below zero. */
export function isOverBudget(category) {
  return cents(num(category.planned_amount) - num(category.spent)) < 0;
}

export function categoryRow(category) {
  const spent = num(category.spent);
  const planned = num(category.planned_amount);
  const over = isOverBudget(category);
  const emoji = category.emoji ? `<span class="w-6 shrink-0 text-center">${escape(category.emoji)}</span>` : "";
  return `<div class="px-4 py-3">` +
    `<div class="flex items-center justify-between gap-4">` +
      `<div class="flex min-w-0 items-center gap-2">${emoji}` +
        `<span class="truncate font-bold uppercase">${escape(category.name)}</span></div>` +
      `<span class="shrink-0 text-sm ${over ? "text-red-600" : "text-gray-500"}">` +
        `${formatCurrency(spent)} / ${formatCurrency(planned)}</span>` +
    `</div>` +
    `<div class="mt-2">${progressBar(barPercent(spent, planned), over ? "bg-red-600" : "bg-black", { label: barLabel(spent, planned, over) })}</div>` +
  `</div>`;
}

export function recentTransaction(tx) {
  const amount = shownAmount(tx.amount);
  return dataRow(
    `<p class="truncate font-bold uppercase">${escape(displayName(tx))}</p>` +
      `<p class="text-xs text-gray-500">${formatDate(tx.date)} · ${categoryLabel(tx)}</p>`,
    `<span class="font-bold ${amount.className}">${amount.text}</span>`,
  );
}

// What a recent row is filed under, as the transaction list tells it: a transfer
// and income wait for no category, and split rows carry theirs in their parts.
function categoryLabel(tx) {
  if (tx.untracked) return "↔ Transfer";
  if (tx.is_income) return "Income";
  if (tx.is_split) return "Split";
  return tx.category_name ? escape(tx.category_name) : "Unassigned";
}

export function accountRow(account) {
  return dataRow(
    `<p class="truncate font-bold uppercase">${escape(account.name)}</p>` +
      `<p class="text-xs text-gray-500">${escape(account.institution_name ?? "")}</p>`,
    `<span class="font-bold">${formatCurrency(num(account.current_balance))}</span>`,
  );
}

export function sinkingFundRow(fund) {
  const emoji = fund.emoji ? `${escape(fund.emoji)} ` : "";
  return `<div class="px-4 py-3">` +
    `<div class="flex items-center justify-between gap-4">` +
      `<span class="truncate font-bold uppercase">${emoji}${escape(fund.name)}</span>` +
      `<span class="shrink-0 text-sm text-gray-500">` +
        `${formatCurrency(num(fund.current_amount))} / ${formatCurrency(num(fund.goal_amount))}</span>` +
    `</div>` +
    `<div class="mt-2">${progressBar(barPercent(fund.current_amount, fund.goal_amount), "bg-black", { label: barLabel(fund.current_amount, fund.goal_amount) })}</div>` +
  `</div>`;
}


function syncControl(plaidItems) {
  const items = syncItems(plaidItems);
  if (items.length === 0) return "";
  return `<div data-controller="plaid-sync" data-plaid-sync-items-value="${escape(JSON.stringify(items))}">` +
    `<button type="button" class="btn-secondary text-sm" data-action="click->plaid-sync#sync">Sync Banks</button></div>`;
}

function summary({ totalIncome, totalSpent, remaining, toAssign }) {
  const incomeTile = {
    html:
      `<button type="button" id="income-modal-btn" class="group block w-full cursor-pointer border-0 bg-transparent p-0 text-left">` +
      statLabel("Income ↗", "group-hover:text-black") + statValue(formatCurrency(totalIncome)) + `</button>`,
  };
  const settled = cents(toAssign) === 0;
  const short = cents(toAssign) < 0;
  const toAssignTile = {
    bg: settled ? "bg-yellow-400" : short ? "bg-red-500" : "bg-white",
    html: statLabel("To Assign", short ? "text-white" : "") +
      statValue(formatCurrency(toAssign) + (settled ? " ✓" : ""), short ? "text-white" : "text-black"),
  };
  return statGrid([
    incomeTile,
    { html: statLabel("Spent") + statValue(formatCurrency(totalSpent)) },
    { html: statLabel("Remaining") + statValue(formatCurrency(remaining), cents(remaining) < 0 ? "text-red-600" : "text-black") },
    toAssignTile,
  ], { responsive: "md", mb: "mb-6" });
}

function overBudgetBox(categories) {
  if (categories.length === 0) return "";
  const chips = categories.map((c) =>
    `<span class="border-2 border-red-600 px-2 py-0.5 text-xs font-bold uppercase">` +
    `${c.emoji ? `${escape(c.emoji)} ` : ""}${escape(c.name)}</span>`);
  return `<div class="mt-6">${alertBox(
    `<p class="mb-2 font-black uppercase">⚠ Over budget:</p><div class="flex flex-wrap gap-2">${chips.join("")}</div>`,
    { color: "red", padding: "p-4" },
  )}</div>`;
}

function noBudget(title, month) {
  return `<h1 class="mb-6 text-4xl font-black uppercase tracking-widest text-black">${title}</h1>` +
    card(`<div class="px-4 py-12 text-center">` +
      `<p class="mb-4 font-bold text-gray-600">No budget set up for this month yet.</p>` +
      link(`/budgets/${month}`, "Create Budget", "btn-primary") +
    `</div>`);
}

/**
 * The page. `month` is the month's label, `monthKey` its YYYY-MM key for the links
 * to the budget screen; `budget` null draws only the prompt to create it.
 */
export function show({
  month,
  monthKey,
  budget,
  totalIncome = 0,
  totalSpent = 0,
  remaining = 0,
  toAssign = 0,
  categories = [],
  overBudgetCategories = [],
  recentTransactions = [],
  accounts = [],
  sinkingFunds = [],
  plaidItems = [],
  unassignedCount = 0,
}) {
  const title = escape(month);
  if (!budget) return noBudget(title, monthKey);

  const budgetPath = `/budgets/${monthKey}`;
  const assign = unassignedCount > 0
    ? link("/transactions/unassigned", `${escape(unassignedCount)} to assign →`, "btn-primary text-sm") : "";
  const header = pageHeader(title, [syncControl(plaidItems), assign].filter(Boolean));

  const categoryBody = categories.length
    ? dividedList(categories.map(categoryRow))
    : `<p class="px-4 py-3 text-sm text-gray-500">No categories yet. ` +
      `${link(budgetPath, "Set up your budget →", "font-bold underline hover:text-yellow-600")}</p>`;
  const left = `<div class="lg:col-span-2">` +
    cardWithHeader("Budget Categories", categoryBody, link(budgetPath, "Full Budget →", HEADER_LINK)) +
    overBudgetBox(overBudgetCategories) +
  `</div>`;

  const recentBody = recentTransactions.length
    ? dividedList(recentTransactions.map(recentTransaction))
    : `<p class="px-4 py-3 text-sm text-gray-500">No transactions yet.</p>`;
  const right = `<div class="space-y-6">` +
    cardWithHeader("Recent Transactions", recentBody, link("/transactions", "All →", HEADER_LINK, "All transactions")) +
    (accounts.length ? cardWithHeader("Accounts", dividedList(accounts.map(accountRow))) : "") +
    (sinkingFunds.length
      ? cardWithHeader("Sinking Funds", dividedList(sinkingFunds.slice(0, 4).map(sinkingFundRow)),
        link("/sinking_funds", "All →", HEADER_LINK, "All sinking funds"))
      : "") +
  `</div>`;

  const banner = plaidItems.length === 0
    ? alertBanner(
      "Connect your bank to auto-import transactions",
      "Uses Plaid — supports 10,000+ US banks.",
      link("/accounts", "Connect a Bank", "btn-primary"),
    )
    : "";

  return header +
    summary({ totalIncome, totalSpent, remaining, toAssign }) +
    `<div class="grid grid-cols-1 gap-6 lg:grid-cols-3">${left}${right}</div>` +
    banner;
}
