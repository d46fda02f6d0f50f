import { ApplicationController, handleSubmit } from "/js/mvc/controllers/application_controller.js";
import { SinkingFund } from "/js/mvc/models/sinking_fund.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { index, newFund } from "/js/mvc/views/sinking_funds/index.js";
import { parseAmount } from "/js/mvc/views/shared/_helpers.js";

const errorText = (err) => err?.message ?? String(err);
const orNull = (value) => (value === "" ? null : value);

export class SinkingFundsController extends ApplicationController {
  async index() {
    const funds = await SinkingFund.all();
    this.render(index({ funds }));
    this._wireIndexActions(funds);
  }

  async new() {
    this.render(newFund());
    const form = document.getElementById("new-fund-form");
    form?.querySelector('[name="name"]')?.focus();
    handleSubmit(form, "sinking_funds", async (data) => {
      const field = (name) => String(data.get(name) ?? "");
      await SinkingFund.create({
        name: field("name"),
        emoji: orNull(field("emoji")),
        goal_amount: parseAmount(field("goal_amount")),
        current_amount: 0,
        target_date: orNull(field("target_date")),
        notes: orNull(field("notes")),
        user_id: 1,
      });
      this.navigate("/sinking_funds");
    });
  }

  // There is no page of a single one; replacing the entry keeps Back usable.
  async show() {
    this.navigate("/sinking_funds", { replace: true });
  }

  // Each change redraws the list in place (no navigation), and every redraw
  // wires its own new cards.
  _wireIndexActions(funds) {
    const root = this.mainContent;
    const guarded = (fn) => async (event) => {
      try {
        await fn(event);
      } catch (err) {
        console.error("[sinking_funds] update failed:", errorText(err));
      }
    };

    for (const button of root.querySelectorAll("[data-action-delete-fund]")) {
      button.addEventListener("click", guarded(async () => {
        if (!(await confirmDialog(`Delete "${button.dataset.fundName}"?`))) return;
        await SinkingFund.destroy(Number(button.dataset.fundId));
        await this.index();
      }));
    }

    for (const form of root.querySelectorAll("[data-deposit-form]")) {
      handleSubmit(form, "sinking_funds", async () => {
        const amount = parseAmount(form.querySelector('input[name="amount"]')?.value);
        if (!(amount > 0)) return;
        await SinkingFund.deposit(Number(form.dataset.fundId), amount);
        await this.index();
      });
    }

    for (const button of root.querySelectorAll("[data-action-withdraw-fund]")) {
      button.addEventListener("click", guarded(async () => {
        const answer = window.prompt("Amount to withdraw:") ?? "0";
        const amount = parseAmount(answer);
        if (!(amount > 0)) return;
        await SinkingFund.withdraw(Number(button.dataset.fundId), amount);
        await this.index();
      }));
    }
  }
}
