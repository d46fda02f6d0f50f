import { ApplicationController, handleSubmit } from "/js/mvc/controllers/application_controller.js";
import { watchScrollSentinel } from "/js/mvc/paginator.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { Budget, isMonthKey } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { Account } from "/js/mvc/models/account.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { index, unassigned, transactionCard } from "/js/mvc/views/transactions/index.js";
import { newTransaction, todayLocal, categoryOptions, categoryNote } from "/js/mvc/views/transactions/new.js";
import { cents, parseAmount } from "/js/money.js";

export const PER_PAGE = 30;

// Amounts from here up no longer keep their cents in a double.
export const AMOUNT_LIMIT = 1_000_000_000;

const filterValue = (v) => (v === undefined || v === null ? "" : String(v));

// Dates outside these years are typing slips (a five-digit year, 0001): every
// month screen would count them nowhere.
export const FIRST_YEAR = 1900;
export const LAST_YEAR = 2100;

/** Why a typed transaction date is refused, or null for a real calendar date from 1900 to 2100. */
export function dateProblem(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ""));
  const range = `Enter a date from ${FIRST_YEAR} to ${LAST_YEAR}.`;
  if (!match) return String(text ?? "") === "" ? "Enter a date." : range;
  const [y, m, d] = match.slice(1).map(Number);
  if (y < FIRST_YEAR || y > LAST_YEAR) return range;
  const day = new Date(Date.UTC(y, m - 1, d));
  if (day.getUTCMonth() !== m - 1 || day.getUTCDate() !== d) return "Enter a date that exists on the calendar.";
  return null;
}

/** What keeps the entry form's fields from being stored, as the form says it; null when nothing. */
export function entryProblem(data) {
  const date = dateProblem(data.get("date"));
  if (date) return date;
  if (filterValue(data.get("name")).trim() === "") return "Enter a description.";
  const typed = parseAmount(data.get("amount"));
  if (typed.problem) return typed.problem;
  const magnitude = Math.abs(typed.amount);
  if (cents(magnitude) === 0) return "Enter an amount other than 0.";
  if (!(magnitude < AMOUNT_LIMIT)) return "Enter an amount below $1,000,000,000.";
  return null;
}

/**
 * The cards offer only the categories of their own month, so the list loads
 * those of the months it shows, each month once, as pages arrive.
 */
export class MonthCategories {
  #months = new Set();
  rows = [];

  async add(months) {
    const fresh = [...new Set(months)].filter((m) => isMonthKey(m) && !this.#months.has(m));
    if (fresh.length === 0) return this.rows;
    for (const m of fresh) this.#months.add(m);
    this.rows = [...this.rows, ...(await BudgetCategory.forMonths(fresh))];
    return this.rows;
  }

  addFor(transactions) {
    return this.add(transactions.map((t) => String(t.date ?? "").slice(0, 7)));
  }
}

/** The categories that a transaction dated `date` may take, and whether its month has a budget. */
export async function categoryChoice(date) {
  const month = String(date ?? "").slice(0, 7);
  if (!isMonthKey(month)) return { month: "", categories: [], hasBudget: false };
  const [budget, categories] = await Promise.all([Budget.findByMonth(month), BudgetCategory.forMonths([month])]);
  return { month, categories, hasBudget: budget !== null };
}

/**
 * Stores a transaction entered by hand from the entry form's fields (anything
 * with `get`, such as FormData). Without an account it goes to Cash.
 */
export async function createFromFormData(data) {
  const problem = entryProblem(data);
  if (problem) throw new RangeError(problem);
  const income = data.get("transaction_type") === "income";
  const accountField = filterValue(data.get("account_id"));
  const accountId = accountField !== ""
    ? parseInt(accountField, 10)
    : (await Account.findOrCreateCash()).id;
  // Income is always money in. An expense typed with a minus is a refund: money
  // back into its category, which lowers what the category has spent.
  const typed = parseAmount(data.get("amount")).amount;
  const magnitude = Math.abs(typed);
  const categoryField = filterValue(data.get("budget_category_id"));
  const notes = filterValue(data.get("notes"));
  const created = await Transaction.create({
    name: filterValue(data.get("name")).trim(),
    amount: income || typed < 0 ? -magnitude : magnitude,
    date: filterValue(data.get("date")),
    is_income: income ? 1 : 0,
    account_id: accountId,
    // Income has no category; its field is hidden then.
    budget_category_id: income || categoryField === "" ? null : parseInt(categoryField, 10),
    notes: notes === "" ? null : notes,
    pending: 0,
    untracked: 0,
  });
  // The select follows the date's month once its answer arrives; a category
  // chosen before that still belongs to the month shown when it was chosen.
  if (created?.budget_category_id == null) return created;
  await Transaction.keepCategoriesInMonth([created.id]);
  return Transaction.find(created.id);
}

export class TransactionsController extends ApplicationController {
  async index(params = {}) {
    const filters = {
      month: filterValue(params.month),
      account_id: filterValue(params.account_id),
      q: filterValue(params.q),
      unassigned: filterValue(params.unassigned),
    };
    const paginator = Transaction.page(filters, PER_PAGE);
    const months = new MonthCategories();
    const [accounts, plaidItems, unassignedCount, transactions] = await Promise.all([
      Account.all(),
      PlaidItem.all(),
      Transaction.unassignedCount(),
      paginator.next(),
      // A month filter names the only month the cards can show.
      isMonthKey(filters.month) ? months.add([filters.month]) : null,
    ]);
    const categories = await months.addFor(transactions);

    const typing = this._searchFocus();
    this.render(index({
      transactions,
      categories,
      accounts,
      plaidItems,
      unassignedCount,
      paginator,
      filters,
    }));
    if (this._superseded()) return;
    this._restoreSearchFocus(typing);
    this._watchScroll(paginator, months);
    this._wireFilterForm();
  }

  async unassigned() {
    const paginator = Transaction.unassignedPage(PER_PAGE);
    const months = new MonthCategories();
    const transactions = await paginator.next();
    const categories = await months.addFor(transactions);
    this.render(unassigned({ transactions, categories, paginator }));
    if (this._superseded()) return;
    this._watchScroll(paginator, months);
  }

  async new() {
    const today = todayLocal();
    const [accounts, choice] = await Promise.all([Account.all(), categoryChoice(today)]);
    this.render(newTransaction(accounts, choice.categories, { today, hasBudget: choice.hasBudget }));
    if (this._superseded()) return;

    const form = document.getElementById("new-transaction-form");
    if (!form) return;
    const problemLine = document.getElementById("new-transaction-error");
    const showProblem = (text) => {
      if (!problemLine) return;
      problemLine.textContent = text ?? "";
      problemLine.classList.toggle("hidden", !text);
    };
    handleSubmit(form, "transactions", async () => {
      // Refused input is said at once; a failing store is the helper's to show.
      const problem = entryProblem(new FormData(form));
      showProblem(problem);
      if (problem) return;
      await this._createFromForm(form);
      this.navigate("/transactions");
    });

    const wrapper = document.getElementById("new-tx-category");
    for (const radio of form.querySelectorAll('input[name="transaction_type"]')) {
      radio.addEventListener("change", () => {
        wrapper?.classList.toggle("hidden", radio.value === "income");
      });
    }
    this._followDate(form);
  }

  // The category select offers the categories of the entered date's month; the
  // answer for an older date that arrives late is dropped.
  _followDate(form) {
    const date = form.querySelector('input[name="date"]');
    const select = form.querySelector('select[name="budget_category_id"]');
    const note = document.getElementById("new-tx-category-note");
    let shownMonth = String(date?.value ?? "").slice(0, 7);
    let asked = 0;
    date?.addEventListener("change", async () => {
      const month = String(date.value ?? "").slice(0, 7);
      if (month === shownMonth) return;
      const ask = ++asked;
      const choice = await categoryChoice(date.value);
      if (ask !== asked) return;
      shownMonth = month;
      if (select) select.innerHTML = categoryOptions(choice.categories);
      if (note) {
        note.textContent = categoryNote(choice.month, choice.hasBudget);
        note.classList.toggle("hidden", note.textContent === "");
      }
    });
  }

  // A newer dispatch has drawn its own screen: binding to its elements would be wrong.
  _superseded() {
    return this.isStale === true;
  }

  // There is no page of a single one; replacing the entry keeps Back usable.
  async show() {
    this.navigate("/transactions", { replace: true });
  }

  _createFromForm(form) {
    return createFromFormData(new FormData(form));
  }

  /**
   * Loads the next page when the sentinel nears the view, appends its cards and
   * re-arms while rows remain. A page that arrives after the screen was drawn
   * again belongs to the old list and is dropped.
   */
  _watchScroll(paginator, months) {
    const list = document.getElementById("transactions-list");
    watchScrollSentinel("scroll-sentinel", async () => {
      const rows = await paginator.next();
      if (rows.length === 0) return;
      const categories = await months.addFor(rows);
      const current = document.getElementById("transactions-list");
      if (!current || current !== list) return;
      current.insertAdjacentHTML("beforeend", rows.map((tx) => transactionCard(tx, categories)).join(""));
      const count = document.getElementById("tx-count");
      if (count) count.textContent = paginator.countLabel;
      const sentinel = document.getElementById("scroll-sentinel");
      if (!sentinel) return;
      if (paginator.hasMore) {
        current.after(sentinel);
        this._watchScroll(paginator, months);
      } else {
        sentinel.remove();
      }
    });
  }

  _wireFilterForm() {
    const form = document.getElementById("tx-filter-form");
    if (!form) return;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const query = new URLSearchParams();
      for (const [name, value] of new FormData(form)) {
        if (typeof value === "string" && value !== "") query.append(name, value);
      }
      const text = query.toString();
      this.navigate(text ? `/transactions?${text}` : "/transactions");
    });
  }

  // Redrawing after each pause in typing would otherwise take the caret away.
  _searchFocus() {
    const el = document.activeElement;
    if (!el || el.name !== "q" || !el.closest?.("#tx-filter-form")) return null;
    return true;
  }

  _restoreSearchFocus(typing) {
    if (!typing) return;
    const input = document.querySelector('#tx-filter-form input[name="q"]');
    if (!input) return;
    input.focus();
    const end = input.value.length;
    try {
      input.setSelectionRange(end, end);
    } catch {
      // search inputs that do not support a selection keep the default caret
    }
  }
}
