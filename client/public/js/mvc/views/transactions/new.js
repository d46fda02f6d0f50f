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
} from "slabwork-js";

/** Today's date in UTC, as the date field starts. */
export function todayUtc(now = new Date()) {
  return now.toISOString().slice(0, 10);
}

function typeRadio(value, label, checked) {
  return `<label class="flex items-center gap-2 text-sm font-bold uppercase">` +
    `<input type="radio" name="transaction_type" value="${value}"${checked ? " checked" : ""} ` +
    `data-action="change->tx-type#toggle"> ${label}</label>`;
}

const options = (rows, emptyLabel) => `<option value="">${emptyLabel}</option>` +
  rows.map((r) => `<option value="${escape(r.id)}">${escape(r.name)}</option>`).join("");

/** accounts: Account.all() rows; categories: BudgetCategory.all() rows, every month. */
export function newTransaction(accounts = [], categories = [], { today = todayUtc() } = {}) {
  const form = `<form id="new-transaction-form" data-controller="tx-type">` +
    formField("Type", `<div class="flex gap-6 py-2">${typeRadio("expense", "Expense", true)}${typeRadio("income", "Income", false)}</div>`) +
    formField("Date", formInput(`type="date" name="date" value="${escape(today)}" required`)) +
    formField("Description", formInput(`type="text" name="name" placeholder="e.g. Coffee, Grocery run" required`)) +
    formField("Amount", currencyInput(`name="amount" placeholder="0.00" required`)) +
    formField("Account", formSelect(options(accounts, "Cash (no account)"), `name="account_id"`)) +
    `<div id="new-tx-category" data-tx-type-target="categoryField">` +
    formField("Category", formSelect(options(categories, "— Unassigned —"), `name="budget_category_id"`)) +
    `</div>` +
    formField("Notes", formTextarea(`name="notes" rows="2" placeholder="Optional note…"`)) +
    formActions("Add Transaction", { cancelHref: "/transactions" }) +
    `</form>`;
  return pageHeader("Add Transaction",
    `<a href="/transactions" data-navigate="/transactions" class="btn-secondary text-sm">Cancel</a>`) +
    formCard(form);
}
