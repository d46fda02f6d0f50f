import { Controller } from "@hotwired/stimulus";
import { attemptSave, navigate } from "/js/mvc/controllers/application_controller.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { focusAfterRender } from "/js/modal_dialog.js";
import { runOnce } from "/js/one_at_a_time.js";

// Keys that move a closed select from option to option: each move fires
// "change", but the user is only passing over the options on the way to one.
const PASSING_KEYS = new Set(["ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

// A card's category, income and transfer controls. Each write re-renders the
// page that carries the card, filters and all, and the focus goes on to the
// same control of the card, or of the next one when the card left the list.
export default class extends Controller {
  static values = { id: Number };

  #done = false;
  #passing = false;

  // Actions

  // A choice is taken when it is deliberate: a pick from the open list (mouse or
  // keyboard) at once; one reached by the keys of a closed select on Enter or on
  // leaving the field.
  assign() {
    if (this.#passing) return;
    return this.commit();
  }

  keyDown(event) {
    if (event.key === "Enter") {
      event.preventDefault();
      this.#passing = false;
      this.commit();
      return;
    }
    // Typing a letter jumps to an option, which is passing over it too. The
    // select moves within this key's own task; a change after it (a pick from
    // a list that the key opened) is a choice again.
    if (!PASSING_KEYS.has(event.key) && !(event.key.length === 1 && !event.ctrlKey && !event.metaKey)) return;
    this.#passing = true;
    setTimeout(() => {
      this.#passing = false;
    }, 0);
  }

  commit() {
    const select = this.element;
    const stored = [...select.options].find((o) => o.defaultSelected)?.value ?? "";
    const value = select.value ?? "";
    if (value === stored) return;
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

  // A second click while the first write runs, or before the page is drawn
  // again, changes nothing more; nor does the focus loss of a control that has
  // written and is being drawn again.
  #write(attrs) {
    if (this.#done) return;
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
    this.#done = true;
    focusAfterRender(this.#focusChain(card));
    navigate(location.pathname + location.search);
  }

  // Internal

  // Where the focus goes once the list is drawn again: this card's control of
  // the same kind, else the next card's, else the one before; the list's heading
  // when none is left.
  #focusChain(card) {
    const kind = this.element instanceof HTMLSelectElement ? "select" : "button";
    const ids = [card, card?.nextElementSibling, card?.previousElementSibling]
      .map((el) => el?.getAttribute?.("data-transaction-id"))
      .filter(Boolean);
    return ids.flatMap((id) => {
      const at = `[data-transaction-id="${CSS.escape(id)}"]`;
      return [`${at} ${kind}`, `${at} :is(select, button, a[href])`];
    });
  }
}
