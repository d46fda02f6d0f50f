// The view kit's text helpers and form controls, as the page controllers and views use them.
import { formatCurrency } from "slabwork-js";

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

/**
 * A progress bar's name: the figure it draws, "$38.99 of $35.00", and ", over
 * budget" when `over` (markup: the currency text is safe as it stands).
 */
export function barLabel(part, whole, over = false) {
  return `${formatCurrency(Number(part) || 0)} of ${formatCurrency(Number(whole) || 0)}${over ? ", over budget" : ""}`;
}

// Figures are sums of floating-point amounts; compare them in whole cents so that
// 0.1 + 0.2 - 0.3 counts as settled rather than as a hair below zero.
export const cents = (v) => Math.round((Number(v) || 0) * 100);
