import { Controller } from "@hotwired/stimulus";
import { attemptSave, navigate } from "/js/mvc/controllers/application_controller.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { runOnce } from "/js/one_at_a_time.js";

// A card's category, income and transfer controls. Each write re-renders the
// page that carries the card, filters and all.
export default class extends Controller {
  static values = { id: Number };

  // Actions

  assign() {
    const value = this.element.value ?? "";
    return this.#write({ budget_category_id: value === "" ? null : parseInt(value, 10) });
  }

  markIncome() {
    return this.#write({ is_income: 1, budget_category_id: null });
  }

  unmarkIncome() {
    return this.#write({ is_income: 0 });
  }

  markTransfer() {
    return this.#write({ untracked: 1, budget_category_id: null });
  }

  unmarkTransfer() {
    return this.#write({ untracked: 0 });
  }

  // A second click while the first write runs, or before the page is drawn again, changes nothing more.
  #write(attrs) {
    return runOnce(this.element, () => this.#store(attrs));
  }

  async #store(attrs) {
    const card = this.element.closest("[data-transaction-id]") ?? this.element.parentElement;
    const saved = await attemptSave(card, "transaction_assign", () => Transaction.update(this.idValue, attrs),
      { position: "beforeend" });
    if (!saved) {
      // Nothing was stored: the select must not go on showing the new choice.
      if (this.element instanceof HTMLSelectElement) {
        for (const option of this.element.options) option.selected = option.defaultSelected;
      }
      return;
    }
    navigate(location.pathname + location.search);
  }
}
