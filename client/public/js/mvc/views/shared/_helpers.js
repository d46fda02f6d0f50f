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
