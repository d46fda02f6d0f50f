import { ApplicationController, attemptSave, handleSubmit } from "/js/mvc/controllers/application_controller.js";
import { SinkingFund } from "/js/mvc/models/sinking_fund.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { index, newFund, withdrawModal } from "/js/mvc/views/sinking_funds/index.js";
import { parseAmount } from "/js/mvc/views/shared/_helpers.js";

// The desktop web view shows no text prompt, so there the amount is asked in a modal of the page.
const isDesktop = "__FERN_BRIDGE__" in window;
const orNull = (value) => (value === "" ? null : value);

export class SinkingFundsController extends ApplicationController {
  async index() {
    const funds = await SinkingFund.all();
    if (this.render(index({ funds }))) this._wireIndexActions(funds);
  }

  async new() {
    if (!this.render(newFund())) return;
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
  // wires its own new cards. A failed write says so on its card.
  _wireIndexActions(funds) {
    const root = this.mainContent;
    // Under the card's add and use controls.
    const controlsOf = (el) => el.closest(".card")?.querySelector("[data-fund-controls]");
    const onCard = (el, fn, verb) => attemptSave(controlsOf(el), "sinking_funds", fn, { verb, position: "afterend" });

    for (const button of root.querySelectorAll("[data-action-delete-fund]")) {
      button.addEventListener("click", () => onCard(button, async () => {
        if (!(await confirmDialog(`Delete "${button.dataset.fundName}"?`))) return;
        await SinkingFund.destroy(Number(button.dataset.fundId));
        await this.index();
      }, "Delete"));
    }

    for (const form of root.querySelectorAll("[data-deposit-form]")) {
      handleSubmit(form, "sinking_funds", async () => {
        const amount = parseAmount(form.querySelector('input[name="amount"]')?.value);
        if (!(amount > 0)) return;
        await SinkingFund.deposit(Number(form.dataset.fundId), amount);
        await this.index();
      }, { anchor: controlsOf(form), position: "afterend" });
    }

    for (const button of root.querySelectorAll("[data-action-withdraw-fund]")) {
      const id = Number(button.dataset.fundId);
      if (isDesktop) {
        button.addEventListener("click", () => this._askWithdrawal(funds.find((f) => Number(f.id) === id) ?? { id }));
        continue;
      }
      button.addEventListener("click", () => onCard(button, async () => {
        await this._withdraw(id, window.prompt("Amount to withdraw:") ?? "0");
      }));
    }
  }

  // The same question as the prompt, in the page's own modal.
  _askWithdrawal(fund) {
    this.renderModal(withdrawModal(fund));
    const form = document.getElementById("withdraw-form");
    form?.querySelector('[name="amount"]')?.focus();
    handleSubmit(form, "sinking_funds", async (data) => {
      await this._withdraw(Number(fund.id), String(data.get("amount") ?? ""));
      const host = document.getElementById("modal");
      if (host?.contains(form)) host.innerHTML = "";
    });
  }

  // Nothing happens unless the answer begins with an amount above 0.
  async _withdraw(id, answer) {
    const amount = parseAmount(answer);
    if (!(amount > 0)) return;
    await SinkingFund.withdraw(id, amount);
    await this.index();
  }
}
