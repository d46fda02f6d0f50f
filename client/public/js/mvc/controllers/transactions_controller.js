import { ApplicationController, handleSubmit } from "/js/mvc/controllers/application_controller.js";
import { Paginator, watchScrollSentinel } from "/js/mvc/paginator.js";
import { Transaction, monthRange } from "/js/mvc/models/transaction.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { Account } from "/js/mvc/models/account.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { index, unassigned, transactionCard } from "/js/mvc/views/transactions/index.js";
import { newTransaction } from "/js/mvc/views/transactions/new.js";

export const PER_PAGE = 30;

// Each row with its account's name; an outer join so no transaction is dropped.
const LIST_SELECT = `SELECT t.*, COALESCE(a.name, '') AS account_name
  FROM transactions t
  LEFT JOIN accounts a ON a.id = t.account_id`;
const LIST_ORDER = "ORDER BY t.date DESC, t.id DESC";
const UNASSIGNED = "t.budget_category_id IS NULL AND t.is_income = 0 AND t.untracked = 0";

/** A typed amount: the decimal number the text begins with, 0 when there is none. */
export function readAmount(text) {
  const n = parseFloat(String(text ?? "").trim());
  return Number.isFinite(n) ? n : 0;
}

const filterValue = (v) => (v === undefined || v === null ? "" : String(v));

/**
 * Stores a transaction entered by hand from the entry form's fields (anything
 * with `get`, such as FormData). Without an account it goes to Cash.
 */
export async function createFromFormData(data) {
  const income = data.get("transaction_type") === "income";
  const accountField = filterValue(data.get("account_id"));
  const accountId = accountField !== ""
    ? parseInt(accountField, 10)
    : (await Account.findOrCreateCash()).id;
  // The type alone decides the sign; whatever the user typed is dropped.
  const magnitude = Math.abs(readAmount(data.get("amount")));
  const categoryField = filterValue(data.get("budget_category_id"));
  const notes = filterValue(data.get("notes"));
  return Transaction.create({
    name: filterValue(data.get("name")),
    amount: income && magnitude !== 0 ? -magnitude : magnitude,
    date: filterValue(data.get("date")),
    is_income: income ? 1 : 0,
    account_id: accountId,
    // Income has no category; its field is hidden then.
    budget_category_id: income || categoryField === "" ? null : parseInt(categoryField, 10),
    notes: notes === "" ? null : notes,
    pending: 0,
    untracked: 0,
  });
}

export class TransactionsController extends ApplicationController {
  async index(params = {}) {
    const filters = {
      month: filterValue(params.month),
      account_id: filterValue(params.account_id),
      q: filterValue(params.q),
      unassigned: filterValue(params.unassigned),
    };
    const { sql, countSql, bind } = this._buildFilteredQuery(filters);
    const paginator = new Paginator({ sql, countSql, bind, perPage: PER_PAGE });
    const [categories, accounts, plaidItems, unassignedRows, transactions] = await Promise.all([
      BudgetCategory.all(),
      Account.all(),
      PlaidItem.all(),
      Transaction.unassigned(),
      paginator.next(),
    ]);

    const typing = this._searchFocus();
    this.render(index({
      transactions,
      categories,
      accounts,
      plaidItems,
      unassignedCount: unassignedRows.length,
      paginator,
      filters,
    }));
    if (this._superseded()) return;
    this._restoreSearchFocus(typing);
    this._watchScroll(paginator, categories);
    this._wireFilterForm();
  }

  async unassigned() {
    const paginator = new Paginator({
      sql: `${LIST_SELECT} WHERE t.deleted_at IS NULL AND ${UNASSIGNED} ${LIST_ORDER}`,
      countSql: `SELECT COUNT(*) AS n FROM transactions t WHERE t.deleted_at IS NULL AND ${UNASSIGNED}`,
      bind: [],
      perPage: PER_PAGE,
    });
    const [categories, transactions] = await Promise.all([BudgetCategory.all(), paginator.next()]);
    this.render(unassigned({ transactions, categories, paginator }));
    if (this._superseded()) return;
    this._watchScroll(paginator, categories);
  }

  async new() {
    const [accounts, categories] = await Promise.all([Account.all(), BudgetCategory.all()]);
    this.render(newTransaction(accounts, categories));
    if (this._superseded()) return;

    const form = document.getElementById("new-transaction-form");
    if (!form) return;
    handleSubmit(form, "transactions", async () => {
      await this._createFromForm(form);
      this.navigate("/transactions");
    });

    const wrapper = document.getElementById("new-tx-category");
    for (const radio of form.querySelectorAll('input[name="transaction_type"]')) {
      radio.addEventListener("change", () => {
        wrapper?.classList.toggle("hidden", radio.value === "income");
      });
    }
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

  /** The list's row and count queries for the filters, with their bound values in order. */
  _buildFilteredQuery(filters = {}) {
    const conditions = ["t.deleted_at IS NULL"];
    const bind = [];
    if (filters.month) {
      const { start, end } = monthRange(filters.month);
      conditions.push("t.date >= ? AND t.date < ?");
      bind.push(start, end);
    }
    if (filters.account_id) {
      const id = parseInt(filters.account_id, 10);
      // Without leading digits no account can match; NULL compares equal to nothing.
      conditions.push("t.account_id = ?");
      bind.push(Number.isNaN(id) ? null : id);
    }
    if (filters.q) {
      // No escape character: "%" and "_" in the search text act as wildcards.
      conditions.push("(t.name LIKE ? OR t.merchant_name LIKE ?)");
      bind.push(`%${filters.q}%`, `%${filters.q}%`);
    }
    if (filters.unassigned === "1") conditions.push(UNASSIGNED);
    const where = conditions.join(" AND ");
    return {
      sql: `${LIST_SELECT} WHERE ${where} ${LIST_ORDER}`,
      countSql: `SELECT COUNT(*) AS n FROM transactions t WHERE ${where}`,
      bind,
    };
  }

  /**
   * Loads the next page when the sentinel nears the view, appends its cards and
   * re-arms while rows remain. A page that arrives after the screen was drawn
   * again belongs to the old list and is dropped.
   */
  _watchScroll(paginator, categories) {
    const list = document.getElementById("transactions-list");
    watchScrollSentinel("scroll-sentinel", async () => {
      const rows = await paginator.next();
      if (rows.length === 0) return;
      const current = document.getElementById("transactions-list");
      if (!current || current !== list) return;
      current.insertAdjacentHTML("beforeend", rows.map((tx) => transactionCard(tx, categories)).join(""));
      const count = document.getElementById("tx-count");
      if (count) count.textContent = paginator.countLabel;
      const sentinel = document.getElementById("scroll-sentinel");
      if (!sentinel) return;
      if (paginator.hasMore) {
        current.after(sentinel);
        this._watchScroll(paginator, categories);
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
