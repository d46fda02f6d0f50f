// The transaction list, the unassigned list and the card that both (and the
// scroll loader) draw for each transaction.
import {
  escape,
  formatCurrency,
  formatDate,
  pageHeader,
  card,
  badgeLink,
  formField,
  formInput,
  formSelect,
  scrollSentinel,
} from "slabwork-js";
import { syncItems } from "/js/mvc/views/shared/_helpers.js";

/** Display name: the merchant when the bank gave one, else the raw name. */
export function displayName(tx) {
  return tx?.merchant_name ? tx.merchant_name : (tx?.name ?? "");
}

/**
 * A stored amount as the lists show it: negated, so money in reads positive.
 * Zero or more is "+" and green, below zero keeps its minus sign and is red.
 */
export function shownAmount(amount) {
  const shown = -(Number(amount) || 0);
  return shown >= 0
    ? { text: `+${formatCurrency(shown)}`, className: "text-green-600" }
    : { text: formatCurrency(shown), className: "text-red-600" };
}

/** Which row a repeated control acts on, as its name says it: "Electric on Dec 28, 2025" (markup). */
export function rowName(tx) {
  return `${escape(displayName(tx))} on ${formatDate(tx.date)}`;
}

const sameId = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && Number(a) === Number(b);

// Only the categories of the transaction's own month can take it.
function categorySelect(tx, categories) {
  const month = String(tx.date ?? "").slice(0, 7);
  const options = (categories ?? [])
    .filter((c) => month !== "" && String(c.budget_month ?? "").startsWith(month))
    .map((c) => {
      const selected = sameId(c.id, tx.budget_category_id) ? " selected" : "";
      return `<option value="${escape(c.id)}"${selected}>${escape(c.name)}</option>`;
    })
    .join("");
  return `<select class="input w-auto py-1 text-xs" aria-label="Category of ${rowName(tx)}" ` +
    `${assignAttrs(tx)} data-action="change->transaction-assign#assign keydown->transaction-assign#keyDown blur->transaction-assign#commit">` +
    `<option value="">— Unassigned —</option>${options}</select>`;
}

function assignAttrs(tx) {
  return `data-controller="transaction-assign" data-transaction-assign-id-value="${escape(tx.id)}"`;
}

function textButton(label, action, tx, classes, name) {
  return `<button type="button" aria-label="${name}" class="cursor-pointer text-xs font-bold uppercase ${classes}" ` +
    `${assignAttrs(tx)} data-action="click->transaction-assign#${action}">${label}</button>`;
}

function categoryArea(tx, categories) {
  if (tx.untracked) {
    return `<span class="border-2 border-gray-400 bg-gray-100 px-2 py-0.5 text-xs font-bold uppercase text-gray-600">↔ Transfer</span>` +
      textButton("Unmark", "unmarkTransfer", tx, "text-gray-500 hover:text-black", `Unmark ${rowName(tx)} as a transfer`);
  }
  if (tx.is_income) {
    return `<span class="text-xs font-black uppercase text-green-600">Income</span>` +
      textButton("Unmark", "unmarkIncome", tx, "text-gray-500 hover:text-black", `Unmark ${rowName(tx)} as income`);
  }
  const split = `/transactions/${escape(tx.id)}/splits/new`;
  const marks = textButton("+ Income", "markIncome", tx, "text-green-600 hover:text-green-800", `Mark ${rowName(tx)} as income`) +
    textButton("↔ Transfer", "markTransfer", tx, "text-gray-500 hover:text-black", `Mark ${rowName(tx)} as a transfer`);
  const link = (label, name) =>
    `<a aria-label="${name}" href="${split}" data-navigate="${split}" class="text-xs font-bold uppercase text-black underline hover:text-yellow-600">${label}</a>`;
  // Its parts carry its categories: a category of its own would count it twice.
  if (tx.is_split) {
    return `<span class="border-2 border-black bg-yellow-100 px-2 py-0.5 text-xs font-bold uppercase">Split</span>` +
      link("Change split", `Change split of ${rowName(tx)}`) + marks;
  }
  return categorySelect(tx, categories) + marks + link("Split", `Split ${rowName(tx)}`);
}

function moveDateButton(tx) {
  return `<button type="button" title="Move date" aria-label="Move date of ${rowName(tx)}" ` +
    `class="cursor-pointer font-bold text-gray-400 hover:text-black" ` +
    `data-controller="transaction-edit-date" ` +
    `data-transaction-edit-date-id-value="${escape(tx.id)}" ` +
    `data-transaction-edit-date-date-value="${escape(tx.date ?? "")}" ` +
    `data-transaction-edit-date-original-date-value="${escape(tx.original_date ?? "")}" ` +
    `data-action="click->transaction-edit-date#open">✎</button>`;
}

/** One transaction: name and amount, date and account, and its category controls. */
export function transactionCard(tx, categories = []) {
  const rowClasses = ["px-4 py-3"];
  if (tx.pending) rowClasses.push("opacity-60");
  if (tx.is_income) rowClasses.push("bg-yellow-50");
  if (tx.untracked) rowClasses.push("bg-gray-50 opacity-60");
  rowClasses.push("border-b-2 border-black last:border-b-0");

  const amount = shownAmount(tx.amount);
  const moved = tx.original_date
    ? ` <span class="font-normal normal-case text-gray-400">(moved)</span>` : "";
  const pending = tx.pending ? `<span class="italic"> · Pending</span>` : "";

  return `<div class="${rowClasses.join(" ")}" data-transaction-id="${escape(tx.id)}">` +
    `<div class="flex items-start justify-between gap-4">` +
    `<p class="min-w-0 truncate font-black uppercase text-black">${escape(displayName(tx))}</p>` +
    `<p class="shrink-0 font-black ${amount.className}">${amount.text}</p></div>` +
    `<div class="mt-1 flex flex-wrap items-center gap-1 text-xs font-bold uppercase text-gray-500">` +
    `${moveDateButton(tx)}<span>${formatDate(tx.date)}${moved} · ${escape(tx.account_name ?? "")}${pending}</span></div>` +
    `<div class="mt-2 flex flex-wrap items-center gap-3">${categoryArea(tx, categories)}</div>` +
    `</div>`;
}

/** The filter form; every control submits it through auto-submit. */
export function filterBar(accounts = [], filters = {}) {
  const accountFilter = parseInt(filters.account_id ?? "", 10);
  const accountOptions = `<option value="">All accounts</option>` + accounts
    .map((a) => {
      const selected = sameId(a.id, Number.isNaN(accountFilter) ? null : accountFilter) ? " selected" : "";
      return `<option value="${escape(a.id)}"${selected}>${escape(a.name)}</option>`;
    })
    .join("");
  const checked = filters.unassigned === "1" ? " checked" : "";

  return `<form id="tx-filter-form" class="card p-4 mb-4" data-controller="auto-submit">` +
    `<div class="grid grid-cols-1 items-end gap-3 sm:grid-cols-2 md:flex md:flex-wrap">` +
    `<div>${formField("Month", formInput(
      `type="month" name="month" value="${escape(filters.month ?? "")}" data-action="change->auto-submit#submitNow"`))}</div>` +
    `<div>${formField("Account", formSelect(accountOptions,
      `name="account_id" data-action="change->auto-submit#submitNow"`))}</div>` +
    `<div class="md:flex-1">${formField("Search", formInput(
      `type="search" name="q" placeholder="Merchant or name…" value="${escape(filters.q ?? "")}" ` +
      `data-action="input->auto-submit#submit"`))}</div>` +
    `<label class="mb-4 flex items-center gap-2 text-sm font-bold uppercase">` +
    `<input type="checkbox" id="filter-unassigned" name="unassigned" value="1"${checked} ` +
    `data-action="change->auto-submit#submitNow"> Unassigned only</label>` +
    `<a href="/transactions" data-navigate="/transactions" class="mb-4 text-sm font-bold uppercase underline hover:text-yellow-600">Clear</a>` +
    `</div></form>`;
}

// The bank-sync control, only for items the service knows (never the manual Cash item).
function syncControl(plaidItems = []) {
  const items = syncItems(plaidItems);
  if (items.length === 0) return "";
  return `<div data-controller="plaid-sync" data-plaid-sync-items-value="${escape(JSON.stringify(items))}">` +
    `<button type="button" class="btn-secondary text-sm" data-action="click->plaid-sync#sync">Sync</button></div>`;
}

function countLine(paginator) {
  return `<p class="mb-2 text-xs font-bold uppercase tracking-wide text-gray-500">` +
    `<span id="tx-count">${escape(paginator.countLabel)}</span></p>`;
}

function listCard(transactions, categories, paginator, emptyText) {
  const cards = transactions.length
    ? transactions.map((tx) => transactionCard(tx, categories)).join("")
    : `<p class="px-4 py-12 text-center text-sm font-bold uppercase tracking-wide text-gray-500">${emptyText}</p>`;
  return card(`<div id="transactions-list">${cards}</div>${paginator.hasMore ? scrollSentinel() : ""}`);
}

/** The Transactions page. */
export function index({
  transactions = [],
  categories = [],
  accounts = [],
  plaidItems = [],
  unassignedCount = 0,
  paginator,
  filters = {},
}) {
  const actions = [syncControl(plaidItems)];
  if (unassignedCount > 0) actions.push(badgeLink(`${escape(unassignedCount)} unassigned`, "/transactions/unassigned"));
  actions.push(`<a href="/transactions/new" data-navigate="/transactions/new" class="btn-primary text-sm">+ Add Transaction</a>`);
  return pageHeader("Transactions", actions.filter(Boolean)) +
    filterBar(accounts, filters) +
    countLine(paginator) +
    listCard(transactions, categories, paginator, "No transactions found.");
}

/** The Unassigned Transactions page: no filters, no sync, no badge. */
export function unassigned({ transactions = [], categories = [], paginator }) {
  return pageHeader("Unassigned Transactions",
    `<a href="/transactions" data-navigate="/transactions" class="btn-secondary text-sm">← All Transactions</a>`) +
    countLine(paginator) +
    listCard(transactions, categories, paginator, "No unassigned transactions.");
}
