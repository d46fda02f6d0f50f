import { ApplicationController, handlePress, handleSubmit, showRefusal } from "/js/mvc/controllers/application_controller.js";
import { SinkingFund } from "/js/mvc/models/sinking_fund.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { index, newFund, withdrawModal } from "/js/mvc/views/sinking_funds/index.js";
import { formatCurrency } from "/js/mvc/views/shared/_helpers.js";
import { cents, parseAmount, parseAmountOr } from "/js/money.js";
import { isDesktop } from "/js/is_desktop.js";

const orNull = (value) => (value === "" ? null : value);

/**
 * An amount to add to or take from a fund, or the reason it is refused: no
 * amount, one that is not read, or one that is not above 0.
 */
export function readFundAmount(text, verb) {
  const read = parseAmount(text);
  if (read.empty) return { problem: `Enter an amount to ${verb}, such as 25.00.` };
  if (read.problem) return { problem: read.problem };
  if (!(cents(read.amount) > 0)) return { problem: `Enter an amount above $0.00 to ${verb}.` };
  return { amount: read.amount };
}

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
      // An empty goal is a goal of 0.
      const goal = parseAmountOr(field("goal_amount"), 0);
      if (goal.problem) return showRefusal(form, goal.problem);
      await SinkingFund.create({
        name: field("name"),
        emoji: orNull(field("emoji")),
        goal_amount: goal.amount,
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
    const onPress = (button, fn, verb) => handlePress(button, controlsOf(button), "sinking_funds", fn, { verb, position: "afterend" });

    for (const button of root.querySelectorAll("[data-action-delete-fund]")) {
      onPress(button, async () => {
        if (!(await confirmDialog(`Delete "${button.dataset.fundName}"?`))) return;
        await SinkingFund.destroy(Number(button.dataset.fundId));
        await this.index();
      }, "Delete");
    }

    for (const form of root.querySelectorAll("[data-deposit-form]")) {
      const controls = controlsOf(form);
      const refuse = (problem) => showRefusal(controls, problem, { position: "afterend" });
      const field = form.querySelector('input[name="amount"]');
      handleSubmit(form, "sinking_funds", async () => {
        const { amount, problem } = readFundAmount(field?.value, "add");
        if (problem) return refuse(problem);
        await SinkingFund.deposit(Number(form.dataset.fundId), amount);
        await this.index();
      }, { anchor: controls, position: "afterend" });
    }

    for (const button of root.querySelectorAll("[data-action-withdraw-fund]")) {
      const id = Number(button.dataset.fundId);
      // The desktop web view shows no text prompt, so there the amount is asked in a modal of the page.
      if (isDesktop) {
        button.addEventListener("click", () => this._askWithdrawal(funds.find((f) => Number(f.id) === id) ?? { id }));
        continue;
      }
      onPress(button, async () => {
        const answer = window.prompt("Amount to withdraw:");
        // Cancelled: the user changed their mind, which needs no answer.
        if (answer === null) return;
        const problem = await this._withdraw(id, answer);
        if (problem) showRefusal(controlsOf(button), problem, { position: "afterend" });
      });
    }
  }

  // The same question as the prompt, in the page's own modal, which stays open on a refusal.
  _askWithdrawal(fund) {
    this.renderModal(withdrawModal(fund));
    const form = document.getElementById("withdraw-form");
    form?.querySelector('[name="amount"]')?.focus();
    handleSubmit(form, "sinking_funds", async (data) => {
      const problem = await this._withdraw(Number(fund.id), String(data.get("amount") ?? ""));
      if (problem) return showRefusal(form, problem);
      const host = document.getElementById("modal");
      if (host?.contains(form)) host.innerHTML = "";
    });
  }

  // Takes the amount answered out of the fund; answers why not when it is no
  // amount above 0 or more than the fund holds, else null.
  async _withdraw(id, answer) {
    const { amount, problem } = readFundAmount(answer, "withdraw");
    if (problem) return problem;
    const fund = await SinkingFund.find(id);
    if (!fund) throw new Error(`No sinking fund with id ${id}`);
    const held = Number(fund.current_amount) || 0;
    if (cents(amount) > cents(held)) {
      return cents(held) > 0
        ? `Only ${formatCurrency(held)} is in ${fund.name}: withdraw that or less.`
        : `${fund.name} holds $0.00: there is nothing to withdraw.`;
    }
    await SinkingFund.withdraw(id, amount);
    await this.index();
    return null;
  }
}
