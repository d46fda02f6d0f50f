// In-app paths to page-controller actions; keeps the address, the history and the
// navigation bar in step with the screen shown.
import { beginDispatch, isLatestDispatch, navigate, renderContent, setDispatcher } from "/js/mvc/controllers/application_controller.js";
import { notFound } from "/js/mvc/views/shared/not_found.js";
import { isActivePath } from "/js/mvc/views/layouts/application.js";
import { closeAllModals, restoreFocusAfterRender } from "/js/modal_dialog.js";
import { AccountsController } from "/js/mvc/controllers/accounts_controller.js";
import { BanksController } from "/js/mvc/controllers/banks_controller.js";
import { BillingController } from "/js/mvc/controllers/billing_controller.js";
import { BudgetCategoriesController } from "/js/mvc/controllers/budget_categories_controller.js";
import { BudgetsController } from "/js/mvc/controllers/budgets_controller.js";
import { CategoryGroupsController } from "/js/mvc/controllers/category_groups_controller.js";
import { DashboardController } from "/js/mvc/controllers/dashboard_controller.js";
import { DataController } from "/js/mvc/controllers/data_controller.js";
import { ReportsController } from "/js/mvc/controllers/reports_controller.js";
import { SinkingFundsController } from "/js/mvc/controllers/sinking_funds_controller.js";
import { TransactionSplitsController } from "/js/mvc/controllers/transaction_splits_controller.js";
import { TransactionsController } from "/js/mvc/controllers/transactions_controller.js";
import { errorText } from "/js/error_text.js";
import { noteDispatch, runOnce } from "/js/one_at_a_time.js";
import { report } from "/js/report.js";

export { navigate };

// N: one or more decimal digits; M: one or more characters other than "/".
const N = "(\\d+)";
const M = "([^/]+)";

function route(pattern, controller, action, params = []) {
  return { pattern: new RegExp(`^${pattern}$`), controller, action, params };
}

// Tried in order; the first whole-path match wins.
export const routes = [
  route("/", DashboardController, "show"),
  route("/transactions/unassigned", TransactionsController, "unassigned"),
  route("/transactions/new", TransactionsController, "new"),
  route(`/transactions/${N}/splits/new`, TransactionSplitsController, "new", ["transactionId"]),
  route(`/transactions/${N}`, TransactionsController, "show", ["id"]),
  route("/transactions", TransactionsController, "index"),
  route(`/budgets/${M}`, BudgetsController, "show", ["month"]),
  route("/budgets", BudgetsController, "current"),
  route("/budget_categories/new", BudgetCategoriesController, "new"),
  route("/budget_categories/copy_from", BudgetCategoriesController, "copyFrom"),
  route(`/budget_categories/${N}/edit`, BudgetCategoriesController, "edit", ["id"]),
  route(`/budget_categories/${N}`, BudgetCategoriesController, "transactions", ["id"]),
  route("/accounts", AccountsController, "index"),
  route(`/accounts/${N}`, AccountsController, "show", ["id"]),
  route("/sinking_funds/new", SinkingFundsController, "new"),
  route(`/sinking_funds/${N}`, SinkingFundsController, "show", ["id"]),
  route("/sinking_funds", SinkingFundsController, "index"),
  route("/reports", ReportsController, "index"),
  route("/category_groups/new", CategoryGroupsController, "new"),
  route(`/category_groups/${N}/edit`, CategoryGroupsController, "edit", ["id"]),
  route("/banks/link", BanksController, "link"),
  route("/data", DataController, "show"),
  route("/billing", BillingController, "show"),
];

function pathOnly(path) {
  const q = path.indexOf("?");
  return q === -1 ? path : path.slice(0, q);
}

// The address bar's text is percent-encoded; people read it decoded. Text that
// does not decode stays as it is.
function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** The matching route and its captured parameters (strings), or null. */
export function matchRoute(path) {
  const p = pathOnly(path);
  for (const r of routes) {
    const m = r.pattern.exec(p);
    if (!m) continue;
    const params = {};
    r.params.forEach((name, i) => { params[name] = decoded(m[i + 1]); });
    return { route: r, params };
  }
  return null;
}

/** An action's argument: the captures, then the query's parameters, which win; a repeated name keeps its last value. */
export function actionParams(captures, search) {
  return { ...captures, ...Object.fromEntries(new URLSearchParams(search)) };
}

/** Colours every data-navigate element of the bar: yellow when active, white otherwise. */
export function syncNavActive(path) {
  const nav = document.getElementById("app-nav");
  if (!nav) return;
  const p = pathOnly(path);
  for (const el of nav.querySelectorAll("[data-navigate]")) {
    const target = el.getAttribute("data-navigate") || el.getAttribute("href") || "";
    const active = isActivePath(target, p);
    el.classList.toggle("text-yellow-400", active);
    el.classList.toggle("text-white", !active);
  }
}

/**
 * Draws `path`: a fresh controller instance per dispatch. A failing action rejects.
 * `byClick` says the user's own click on an in-app link asked for it; an action
 * that writes or pays on arrival does so only then (see ApplicationController).
 */
export async function dispatch(path, { byClick = false } = {}) {
  const dispatchId = beginDispatch();
  // A modal belongs to the screen it was opened over: going anywhere ends it.
  closeAllModals();
  syncNavActive(path);
  const match = matchRoute(path);
  if (!match) {
    renderContent(notFound(`Page not found: ${decoded(path)}`));
    return;
  }
  const { route: r, params } = match;
  const controller = new r.controller();
  controller.dispatchId = dispatchId;
  controller.screenOf = dispatchId;
  controller.byClick = byClick === true;
  try {
    await controller[r.action](actionParams(params, location.search));
    if (isLatestDispatch(dispatchId)) restoreFocusAfterRender();
  } catch (err) {
    // The screen asked for could not be drawn: say so rather than leave the
    // previous screen (or "Loading…") under the new address. The console hears
    // of it once, here, whoever else awaits the dispatch.
    const failure = report("router", `could not show ${decoded(path)}`, err);
    if (isLatestDispatch(dispatchId)) {
      renderContent(notFound(`This page could not be shown: ${errorText(err)}`, { href: "/", label: "Dashboard" }));
    }
    throw failure;
  } finally {
    // The loading guard ends here. Later redraws of the content still keep to
    // this dispatch's screen; a modal's later redraw (an error, say) draws as usual.
    controller.dispatchId = null;
  }
}

let started = false;

// Every dispatch that the router starts: counted, so that a control whose work
// moved on stays inert until the new screen is drawn. A failure was reported
// by the dispatch; no one awaits these, so it ends here.
function startDispatch(path, options) {
  const drawn = dispatch(path, options);
  noteDispatch(drawn);
  return drawn;
}

function onClick(event) {
  const el = event.target instanceof Element ? event.target.closest("[data-navigate]") : null;
  if (!el) return;
  // Every click on such an element stays in the app, modifier keys and targets included.
  event.preventDefault();
  // A second click while the screen it asked for is still being drawn does nothing.
  runOnce(el, () => navigate(el.getAttribute("data-navigate") || el.getAttribute("href"), { byClick: true }));
}

/** Starts the router and draws the current address. Called once by the boot. */
export function initRouter() {
  if (started) return;
  window.addEventListener("popstate", () => { startDispatch(location.pathname + location.search); });
  document.addEventListener("click", onClick);
  started = true;
  setDispatcher(startDispatch);
  // The first screen's timeline marks: in place, then on screen one frame later.
  startDispatch(location.pathname + location.search).then(() => {
    performance.mark("fern:first-screen");
    requestAnimationFrame(() => setTimeout(() => performance.mark("fern:drawn")));
  });
}
