// The view kit's text helpers and form controls, as the page controllers and views use them.
export {
  escape,
  formatCurrency,
  formatDate,
  currentMonth,
  monthLabel,
  progressBar,
  formField,
  formInput,
  formSelect,
  formTextarea,
  currencyInput,
} from "slabwork-js";

/** An amount typed into a form or inline field: the decimal number its text begins with, else 0. */
export function parseAmount(text) {
  const n = parseFloat(text ?? "");
  return Number.isFinite(n) ? n : 0;
}
