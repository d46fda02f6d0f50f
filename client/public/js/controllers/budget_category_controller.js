// One category row of the month budget: the planned amount edited in place, the
// drawer of the category's transactions, and the row's delete button.
import { Controller } from "@hotwired/stimulus";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { attemptSave, clearSaveError, navigate, showRefusal } from "/js/mvc/controllers/application_controller.js";
import { escape, formatCurrency, formatDate } from "/js/mvc/views/shared/_helpers.js";
import { deleteQuestion } from "/js/mvc/views/budget_categories/edit.js";
import { errorText } from "/js/error_text.js";
import { shareAmount } from "/js/mvc/views/budget_categories/transactions.js";
import { plannedName } from "/js/mvc/views/budgets/show.js";
import { parseAmount } from "/js/money.js";
import { runOnce } from "/js/one_at_a_time.js";

/**
 * The planned amount typed in a row. A blank, text that is no amount or an
 * amount below 0 is refused with the reason, since reading it as 0 or a
 * negative plan would wipe the plan unseen.
 */
export function readPlanned(text) {
  const read = parseAmount(text);
  if (read.empty) return { problem: "Enter the planned amount as a number, such as 12.35." };
  if (read.problem) return { problem: read.problem };
  if (read.amount < 0) return { problem: "The planned amount can't be below $0.00." };
  return { amount: read.amount };
}
// Where a failed write of the row says so: under its line of figures, above the drawer.
const ROW_LINE = { position: "afterend", margin: "mx-4 mb-3" };
const displayName = (t) => (t.merchant_name ? t.merchant_name : t.name);

/**
 * The drawer's content: a header with the count and the category's `spent` (the
 * row's own figure: parts and refunds signed, income left out), then one box
 * per transaction with what it counts here, as the category's page shows it, so
 * the boxes add up to the header.
 */
export function transactionRows(txns, spent) {
  if (txns.length === 0) {
    return `<p class="px-4 py-3 text-center text-xs font-bold uppercase tracking-wide text-gray-400">No transactions this month.</p>`;
  }
  const n = txns.length;
  const boxes = txns.map((t) => {
    return `<div class="flex items-center justify-between gap-4 border-2 border-black bg-white px-3 py-2">` +
      `<div class="min-w-0"><p class="truncate text-sm font-bold uppercase">${escape(displayName(t))}</p>` +
      `<p class="text-xs text-gray-500">${formatDate(t.date)}</p></div>` +
      `<span class="shrink-0 text-sm">${shareAmount(t)}</span></div>`;
  });
  return `<div class="flex items-center justify-between bg-black px-4 py-2 text-xs font-bold">` +
    `<span class="text-gray-400">${n} transaction${n === 1 ? "" : "s"}</span>` +
    `<span class="text-white">${formatCurrency(Number(spent) || 0)} spent</span></div>` +
    `<div class="space-y-2 bg-gray-100 p-3">${boxes.join("")}</div>`;
}

export default class extends Controller {
  static targets = ["chevron", "planned", "input", "drawer"];
  static values = { id: Number, transactionsUrl: String };

  // "showing" the figure, "editing" in the field, or "saving" until the update is done.
  #state = "showing";
  #loading = false;

  // Actions

  startEdit(event) {
    event?.stopPropagation();
    if (this.#state !== "showing") return;
    this.#state = "editing";
    this.plannedTarget.classList.add("hidden");
    this.inputTarget.classList.remove("hidden");
    this.inputTarget.focus();
    this.inputTarget.select();
  }

  // Enter and the focus loss both land here; only the first of them saves.
  // A refused amount leaves the field open with the reason and the figure as it was.
  async saveEdit() {
    if (this.#state !== "editing") return;
    const { amount, problem } = readPlanned(this.inputTarget.value);
    if (problem) {
      showRefusal(this.#line, problem, ROW_LINE);
      return;
    }
    this.#state = "saving";
    const saved = await attemptSave(this.#line, "budget_category",
      () => BudgetCategory.update(this.idValue, { planned_amount: amount }), ROW_LINE);
    if (!saved) {
      // The field stays open with what was typed; Enter or leaving it tries again.
      this.#state = "editing";
      return;
    }
    this.plannedTarget.textContent = formatCurrency(amount);
    this.plannedTarget.setAttribute("aria-label", plannedName(this.#name, amount));
    this.inputTarget.defaultValue = String(amount);
    this.#state = "showing";
    this.#showFigure();
    // The page draws the row's Left and bar and the month's tiles from it.
    this.dispatch("saved", { detail: { id: this.idValue, planned_amount: amount } });
  }

  cancelEdit() {
    if (this.#state !== "editing") return;
    this.#state = "showing";
    this.inputTarget.value = this.inputTarget.defaultValue;
    clearSaveError(this.#line);
    this.#showFigure();
  }

  async toggleTransactions() {
    const drawer = this.drawerTarget;
    if (!drawer.classList.contains("hidden")) {
      drawer.classList.add("hidden");
      this.chevronTarget.classList.remove("rotate-90");
      this.#markExpanded(false);
      return;
    }
    if (this.#loading) return;
    if (drawer.dataset.loaded !== "1") {
      this.#loading = true;
      try {
        const [txns, spent] = await Promise.all([
          Transaction.forBudgetCategory(this.idValue),
          BudgetCategory.spentAmount(this.idValue),
        ]);
        drawer.innerHTML = this._transactionRows(txns, spent);
        drawer.dataset.loaded = "1";
      } catch (err) {
        drawer.innerHTML = `<p class="px-4 py-3 text-sm font-bold text-red-600">Error: ${escape(errorText(err))}</p>`;
      } finally {
        this.#loading = false;
      }
    }
    drawer.classList.remove("hidden");
    this.chevronTarget.classList.add("rotate-90");
    this.#markExpanded(true);
  }

  destroy(event) {
    const name = this.#name || "this category";
    return runOnce(event?.currentTarget ?? this.element, () => attemptSave(this.#line, "budget_category", async () => {
      const holdings = await BudgetCategory.holdings(this.idValue);
      if (!(await confirmDialog(deleteQuestion(name, holdings)))) return;
      await BudgetCategory.destroy(this.idValue);
      navigate(location.pathname);
    }, { verb: "Delete", ...ROW_LINE }));
  }

  // Internal

  #markExpanded(open) {
    this.chevronTarget.closest("button")?.setAttribute("aria-expanded", String(open));
  }

  get #name() {
    return this.element.querySelector("[data-budget-category-name]")?.textContent.trim() ?? "";
  }

  get #line() {
    return this.element.firstElementChild ?? this.element;
  }

  _transactionRows(txns, spent) {
    return transactionRows(txns, spent);
  }

  // Hiding the field takes the focus from it; the state already says nothing is
  // left to save, so that blur is ignored.
  // An edit ended from the keyboard (Enter, Escape) leaves the focus on the
  // figure, not on the page.
  #showFigure() {
    const typing = document.activeElement === this.inputTarget;
    this.inputTarget.blur();
    this.inputTarget.classList.add("hidden");
    this.plannedTarget.classList.remove("hidden");
    if (typing) this.plannedTarget.focus({ preventScroll: true });
  }
}
