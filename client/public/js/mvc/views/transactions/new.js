// The page "Add Transaction": a transaction entered by hand.
import {
  escape,
  pageHeader,
  formCard,
  formField,
  formInput,
  formSelect,
  formTextarea,
  currencyInput,
  formActions,
  monthLabel,
} from "slabwork-js";

/** Today's local calendar date, YYYY-MM-DD: the day the month screens count it in. */
export function todayLocal(now = new Date()) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${String(now.getFullYear()).padStart(4, "0")}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

function typeRadio(value, label, checked) {
  return `<label class="flex items-center gap-2 text-sm font-bold uppercase">` +
    `<input type="radio" name="transaction_type" value="${value}"${checked ? " checked" : ""} ` +
    `data-action="change->tx-type#toggle"> ${label}</label>`;
}

const options = (rows, emptyLabel) => `<option value="">${emptyLabel}</option>` +
  rows.map((r) => `<option value="${escape(r.id)}">${escape(r.name)}</option>`).join("");

/** The category select's options: "— Unassigned —", then the categories of one month. */
export const categoryOptions = (categories = []) => options(categories, "— Unassigned —");

/** Under the category select: the month of the date has no budget, so nothing to offer. */
export function categoryNote(month, hasBudget) {
  return hasBudget || !month ? "" : `No budget for ${monthLabel(month)} yet: the transaction stays unassigned.`;
}

const categoryNoteLine = (note) =>
  `<p id="new-tx-category-note" class="-mt-2 mb-4 text-xs font-bold text-gray-500${note ? "" : " hidden"}">${escape(note)}</p>`;

/**
 * accounts: Account.all() rows; categories: those of the month of `today`;
 * hasBudget: whether that month has a budget.
 */
export function newTransaction(accounts = [], categories = [], { today = todayLocal(), hasBudget = true } = {}) {
  const form = `<form id="new-transaction-form" data-controller="tx-type">` +
    formField("Type", `<div class="flex gap-6 py-2">${typeRadio("expense", "Expense", true)}${typeRadio("income", "Income", false)}</div>`) +
    formField("Date", formInput(`type="date" name="date" value="${escape(today)}" required`)) +
    formField("Description", formInput(`type="text" name="name" placeholder="e.g. Coffee, Grocery run" required`)) +
    formField("Amount", currencyInput(`name="amount" placeholder="0.00" required`)) +
    formField("Account", formSelect(options(accounts, "Cash (no account)"), `name="account_id"`)) +
    `<div id="new-tx-category" data-tx-type-target="categoryField">` +
    formField("Category", formSelect(categoryOptions(categories), `name="budget_category_id"`)) +
    categoryNoteLine(categoryNote(today.slice(0, 7), hasBudget)) +
    `</div>` +
    formField("Notes", formTextarea(`name="notes" rows="2" placeholder="Optional note…"`)) +
    `<p id="new-transaction-error" role="alert" class="mb-4 hidden border-2 border-black bg-red-500 p-3 text-sm font-bold text-white"></p>` +
    formActions("Add Transaction", { cancelHref: "/transactions" }) +
    `</form>`;
  return pageHeader("Add Transaction",
    `<a href="/transactions" data-navigate="/transactions" class="btn-secondary text-sm">Cancel</a>`) +
    formCard(form);
}
