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

/**
 * A progress bar's name: the figure it draws, "$38.99 of $35.00", and ", over
 * budget" when `over` (markup: the currency text is safe as it stands).
 */
export function barLabel(part, whole, over = false) {
  return `${formatCurrency(Number(part) || 0)} of ${formatCurrency(Number(whole) || 0)}${over ? ", over budget" : ""}`;
}

/** The bank items that take part in a sync, as the sync control wants them: only those the service knows, never the manual Cash item. */
export function syncItems(plaidItems = []) {
  return plaidItems
    .filter((i) => i.proxy_external_id)
    .map((i) => ({ proxy_external_id: i.proxy_external_id, cursor: i.cursor ?? null }));
}
