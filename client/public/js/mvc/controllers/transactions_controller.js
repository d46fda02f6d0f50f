import { ApplicationController, handleSubmit } from "/js/mvc/controllers/application_controller.js";
import { watchNextPages } from "/js/mvc/paginator.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { isMonthKey } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { Account } from "/js/mvc/models/account.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { index, unassigned, transactionCard } from "/js/mvc/views/transactions/index.js";
import { newTransaction, todayLocal, categoryOptions, categoryNote } from "/js/mvc/views/transactions/new.js";
import { categoryChoice, createFromFormData, entryProblem } from "/js/mvc/models/transaction_entry.js";

export const PER_PAGE = 30;

const filterValue = (v) => (v === undefined || v === null ? "" : String(v));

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

  // The next pages of the list; a page's cards offer the categories of their months.
  _watchScroll(paginator, months) {
    watchNextPages(paginator, async (rows) => {
      const categories = await months.addFor(rows);
      return rows.map((tx) => transactionCard(tx, categories)).join("");
    }, { tag: "transactions" });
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
