// The app's modals, one table for the browser and the desktop suites: the
// screen each opens over (given the seeded month), the control that opens it
// (focused, then pressed with Enter) or a script that opens it over that
// focused control, and, where only one target shows it, that target (a
// withdrawal is asked in a modal on the desktop, whose web view has no text
// prompt, and by the browser's own prompt elsewhere).
//
// A script's modal answers into `window.answered`; `cancels` marks the
// questions that Escape (or Enter on the first control) answers with No.
const month = ({ month: m }) => `/budgets/${m}`;
const syncFromDate = "[data-action='click->plaid-sync#openSyncFromDate']";

export const MODALS = [
  { name: "New Group", path: month, opener: '[data-navigate^="/category_groups/new"]' },
  { name: "New Category", path: month, opener: "[data-navigate^='/budget_categories/new']" },
  { name: "Income", path: month, opener: "#income-modal-btn" },
  { name: "Income (dashboard)", path: () => "/", opener: "#income-modal-btn" },
  { name: "Move date", path: () => "/transactions", opener: "[data-action='click->transaction-edit-date#open']" },
  { name: "Split", path: () => "/transactions", opener: "[data-navigate$='/splits/new']" },
  { name: "Withdraw", path: () => "/sinking_funds", opener: "[data-action-withdraw-fund]", only: "desktop" },
  { name: "Sync from Date", path: () => "/accounts", opener: syncFromDate },
  {
    name: "Cost confirmation", path: () => "/accounts", opener: syncFromDate, cancels: true,
    show: () => import("/js/capability_confirm.js").then((m) => {
      const client = { quote: async () => ({ raw_cost_cents: 4, markup_cents: 2, total_charged_cents: 6 }) };
      m.confirmCapability(client, "get_transactions").then((a) => { window.answered = a; });
    }),
  },
  {
    name: "Top-up confirmation", path: () => "/accounts", opener: syncFromDate, cancels: true,
    show: () => import("/js/capability_confirm.js").then((m) => { m.confirmTopUp(1050).then((a) => { window.answered = a; }); }),
  },
];

/** The modals that `target` ("browser" or "desktop") shows. */
export const modalsOf = (target) => MODALS.filter((m) => !m.only || m.only === target);
