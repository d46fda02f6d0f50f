import { Controller } from "@hotwired/stimulus";
import { amountProblem, cents, parseAmount, roundCents } from "/js/money.js";
import { formatCurrency } from "/js/mvc/views/shared/_helpers.js";

/**
 * The live check of a split: what the amounts leave over or exceed of the
 * total, and whether they match it to the cent. An amount that is not read
 * says why, and nothing matches until it is mended.
 */
export function splitStatus(total, amounts) {
  const entered = amounts.reduce((sum, value) => sum + (parseAmount(value).amount ?? 0), 0);
  const diff = roundCents(total - entered);
  const refused = amountProblem(amounts);
  const matches = !refused && cents(diff) === 0;
  let text = "";
  let className = "text-xs font-bold";
  if (refused) {
    text = refused;
    className = "text-xs font-bold text-red-600";
  } else if (entered === 0) {
    // nothing typed yet: no verdict
  } else if (matches) {
    text = "✓ Amounts match";
    className = "text-xs font-bold text-green-600";
  } else if (diff > 0) {
    text = `${formatCurrency(diff)} remaining`;
    className = "text-xs font-bold text-red-600";
  } else {
    text = `${formatCurrency(Math.abs(diff))} over`;
    className = "text-xs font-bold text-red-600";
  }
  return { entered, diff, matches, text, className };
}

export default class extends Controller {
  static targets = ["rows", "row", "amount", "remaining", "submit"];
  static values = { total: Number };

  connect() {
    this.validate();
  }

  // Actions

  validate() {
    const status = splitStatus(this.totalValue, this.amountTargets.map((input) => input.value));
    if (this.hasRemainingTarget) {
      this.remainingTarget.textContent = status.text;
      this.remainingTarget.className = status.className;
    }
    if (this.hasSubmitTarget) this.submitTarget.disabled = !status.matches;
  }

  addRow() {
    const first = this.rowTargets[0];
    if (!first || !this.hasRowsTarget) return;
    const copy = first.cloneNode(true);
    for (const select of copy.querySelectorAll("select")) {
      for (const option of select.options) option.removeAttribute("selected");
      select.value = "";
    }
    for (const input of copy.querySelectorAll("input")) {
      input.removeAttribute("value");
      input.value = "";
    }
    this.rowsTarget.append(copy);
    this.validate();
  }

  removeRow(event) {
    if (this.rowTargets.length <= 2) return;
    const row = this.rowTargets.find((r) => r.contains(event.currentTarget ?? event.target));
    if (!row) return;
    row.remove();
    this.validate();
  }
}
