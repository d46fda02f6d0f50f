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

// Figures are sums of floating-point amounts; compare them in whole cents so that
// 0.1 + 0.2 - 0.3 counts as settled rather than as a hair below zero.
export const cents = (v) => Math.round((Number(v) || 0) * 100);
