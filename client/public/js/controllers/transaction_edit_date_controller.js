import { Controller } from "@hotwired/stimulus";
import { attemptSave, navigate, showRefusal } from "/js/mvc/controllers/application_controller.js";
import { dateProblem } from "/js/mvc/controllers/transactions_controller.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { editDateModal } from "/js/mvc/views/transactions/edit_date_modal.js";

// The move-date button: a modal of its own in the layout's modal host.
export default class extends Controller {
  static values = { id: Number, date: String, originalDate: String };

  // Actions

  open() {
    const host = document.getElementById("modal");
    if (!host) return;
    const id = this.idValue;
    const date = this.dateValue;
    host.innerHTML = editDateModal({ id, date, original_date: this.originalDateValue || null });
    const backdrop = host.firstElementChild;
    const listeners = new AbortController();

    const close = () => {
      listeners.abort();
      // Someone else may have drawn a modal since; leave theirs alone.
      if (host.firstElementChild === backdrop) host.innerHTML = "";
    };

    host.addEventListener("click", (event) => {
      if (host.firstElementChild !== backdrop) return listeners.abort();
      const target = event.target;
      if (target === backdrop) return close();
      if (target instanceof Element && target.closest("[data-close-modal]")) close();
    }, { signal: listeners.signal });

    const button = host.querySelector("#edit-date-submit");
    const input = host.querySelector("#edit-date-input");
    button?.addEventListener("click", async () => {
      const newDate = input?.value ?? "";
      if (newDate === "" || newDate === date) return close();
      const problem = dateProblem(newDate);
      if (problem) return showRefusal(button.parentElement, problem);
      const label = button.textContent;
      button.disabled = true;
      button.textContent = "Saving…";
      const saved = await attemptSave(button.parentElement, "transaction_edit_date", () => Transaction.updateDate(id, newDate));
      if (!saved) {
        button.disabled = false;
        button.textContent = label;
        return;
      }
      close();
      navigate(location.pathname + location.search);
    }, { signal: listeners.signal });
  }
}
