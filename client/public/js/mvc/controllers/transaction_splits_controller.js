import { ApplicationController, attemptSave, closeModalHost, handleSubmit, showRefusal } from "/js/mvc/controllers/application_controller.js";
import { focusAfterRender } from "/js/modal_dialog.js";
import { runOnce } from "/js/one_at_a_time.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { TransactionSplit } from "/js/mvc/models/transaction_split.js";
import { Budget, isMonthKey } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { amountProblem, cents, parseAmount } from "/js/money.js";
import { formatCurrency } from "/js/mvc/views/shared/_helpers.js";
import { newSplit, splitTotal } from "/js/mvc/views/transaction_splits/new.js";
import { displayName } from "/js/mvc/views/transactions/index.js";
import { confirmDialog } from "/js/confirm_dialog.js";

const emptyRow = () => ({ budget_category_id: null, amount: 0 });

/** Pairs the form's categories and amounts by position; keeps the complete ones. */
export function readSplitPairs(formData) {
  const categories = formData.getAll("splits[][budget_category_id]");
  const amounts = formData.getAll("splits[][amount]");
  const pairs = [];
  categories.forEach((category, i) => {
    const categoryId = parseInt(String(category), 10);
    const { amount } = parseAmount(amounts[i]);
    if (Number.isInteger(categoryId) && categoryId !== 0 && amount > 0) {
      pairs.push({ budget_category_id: categoryId, amount });
    }
  });
  return pairs;
}

/** Whether the kept pairs make a valid split of `total`: two at least, summing to it to the cent. */
export function splitsMatch(total, pairs) {
  // The live check's rule: equal in whole cents.
  return pairs.length >= 2 && cents(total - pairs.reduce((s, p) => s + p.amount, 0)) === 0;
}

/** Replaces a transaction's splits; its direct category is cleared, as the parts carry it now. */
export async function saveSplits(transactionId, pairs) {
  // One after another: the old parts go, the direct category goes, then the new parts.
  await TransactionSplit.destroyForTransaction(transactionId);
  await Transaction.update(transactionId, { budget_category_id: null });
  for (const pair of pairs) {
    await TransactionSplit.create({
      transaction_id: transactionId,
      budget_category_id: pair.budget_category_id,
      amount: pair.amount,
    });
  }
}

/** Takes every part off a transaction, which then waits for a category again. */
export async function removeSplits(transactionId) {
  await TransactionSplit.destroyForTransaction(transactionId);
  await Transaction.update(transactionId, { budget_category_id: null });
}

export class TransactionSplitsController extends ApplicationController {
  // Opened from a list, the dialog lies over it; leaving goes back to that list
  // entry, filters and all, rather than to a bare list.
  #overList = false;

  async new({ transactionId } = {}) {
    this.#overList = document.getElementById("transactions-list") !== null;
    const transaction = await Transaction.find(parseInt(transactionId, 10));
    if (!transaction) {
      this.navigate("/transactions", { replace: true });
      return;
    }
    const [categories, existing] = await Promise.all([
      this._categoriesForTransaction(transaction),
      TransactionSplit.forTransaction(transaction.id),
    ]);
    const rows = existing.length >= 2 ? existing : [emptyRow(), emptyRow()];
    this._draw(transaction, categories, rows, null, existing.length > 0);
  }

  _leave() {
    if (this.#overList) history.back();
    else this.navigate("/transactions");
  }

  // The month's budget when it exists; otherwise every category of every month.
  async _categoriesForTransaction(transaction) {
    const month = String(transaction.date ?? "").slice(0, 7);
    const budget = isMonthKey(month) ? await Budget.findByMonth(month) : null;
    if (!budget) return BudgetCategory.all();
    return BudgetCategory.forBudget(budget.id);
  }

  _draw(transaction, categories, splits, error, isSplit) {
    this.renderModal(newSplit({ transaction, categories, splits, error, removable: isSplit }), {
      onClose: () => this._leave(),
    });
    // A newer dispatch has drawn its own screen: binding to its elements would be wrong.
    if (this.isStale === true) return;
    const form = document.getElementById("splits-form");
    if (!form) return;
    handleSubmit(form, "transaction_splits", () => this._save(form, transaction, categories, isSplit));
    const remove = document.getElementById("remove-split-btn");
    remove?.addEventListener("click", () => runOnce(remove, async () => {
      if (!(await confirmDialog(`Remove the split of "${displayName(transaction)}"?`))) return;
      const removed = await attemptSave(form, "transaction_splits", () => removeSplits(transaction.id), { verb: "Remove" });
      if (removed) this._closeAndLeave(transaction.id);
    }));
  }

  _closeAndLeave(transactionId) {
    closeModalHost();
    // The row it came from takes the focus once the list is drawn again, else the list's heading.
    const row = `[data-transaction-id="${CSS.escape(String(transactionId))}"]`;
    focusAfterRender([`${row} a[data-navigate$="/splits/new"]`, `${row} :is(select, button, a[href])`]);
    this._leave();
  }

  async _save(form, transaction, categories, isSplit) {
    const total = splitTotal(transaction);
    const data = new FormData(form);
    // An amount that is not read says why, over the rows as typed.
    const refused = amountProblem(data.getAll("splits[][amount]"));
    if (refused) return showRefusal(form, refused);
    const pairs = readSplitPairs(data);
    if (!splitsMatch(total, pairs)) {
      // Keep two rows at least, so "+ Add row" always has one to copy.
      const rows = [...pairs];
      while (rows.length < 2) rows.push(emptyRow());
      this._draw(transaction, categories, rows, `Split amounts must sum to ${formatCurrency(total)}`, isSplit);
      return;
    }
    await saveSplits(transaction.id, pairs);
    this._closeAndLeave(transaction.id);
  }
}
