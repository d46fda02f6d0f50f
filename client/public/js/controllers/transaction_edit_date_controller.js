import { Controller } from "@hotwired/stimulus";
import { attemptSave, fillModalHost, navigate, showRefusal } from "/js/mvc/controllers/application_controller.js";
import { dateProblem } from "/js/mvc/models/transaction_entry.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { editDateModal } from "/js/mvc/views/transactions/edit_date_modal.js";
import { runOnce } from "/js/one_at_a_time.js";

// The move-date button: a modal of its own in the layout's modal host.
export default class extends Controller {
  static values = { id: Number, date: String, originalDate: String };

  // Actions

  open() {
    const id = this.idValue;
    const date = this.dateValue;
    const shown = fillModalHost(editDateModal({ id, date, original_date: this.originalDateValue || null }));
    if (!shown) return;
    const close = shown.close;
    const host = document.getElementById("modal");
    const button = host.querySelector("#edit-date-submit");
    const input = host.querySelector("#edit-date-input");
    button?.addEventListener("click", () => runOnce(button, async () => {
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
    }));
  }
}
