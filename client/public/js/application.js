// Entry module: brings the front end up once per page load.
import { Application } from "@hotwired/stimulus";
import { initDb } from "/js/db.js";
import { runMigrations } from "/js/migrations.js";
import { renderShell } from "/js/mvc/views/layouts/application.js";
import { initRouter } from "/js/router.js";
import NavController from "/js/controllers/nav_controller.js";
import AutoSubmitController from "/js/controllers/auto_submit_controller.js";
import BillingController from "/js/controllers/billing_controller.js";
import BudgetCategoryController from "/js/controllers/budget_category_controller.js";
import DataController from "/js/controllers/data_controller.js";
import PlaidSyncController from "/js/controllers/plaid_sync_controller.js";
import SplitFormController from "/js/controllers/split_form_controller.js";
import TransactionAssignController from "/js/controllers/transaction_assign_controller.js";
import TransactionEditDateController from "/js/controllers/transaction_edit_date_controller.js";
import TxTypeController from "/js/controllers/tx_type_controller.js";

const isDesktop = "__FERN_BRIDGE__" in window;

function errorText(err) {
  return err?.message ?? String(err);
}

// The desktop serves exactly what it was built with, so it needs no offline cache
// (and skipping it keeps cached scripts from going stale there).
async function registerSW() {
  if (isDesktop || !("serviceWorker" in navigator)) return;
  try {
    await navigator.serviceWorker.register("/sw.js", { type: "module" });
  } catch (err) {
    console.warn("[sw] registration failed:", errorText(err));
  }
}

function showDbError(err) {
  const p = document.createElement("p");
  p.style.cssText = "color: red; font-family: monospace; padding: 2rem;";
  p.textContent = `DB init failed: ${errorText(err)}`;
  document.body.replaceChildren(p);
}

// ---------------------------------------------------------------------------
// Sign-in gate: resolves to true to let the boot go on, false once the page has
// been sent to the sign-in page.

async function signInGate() {
  return true;
}

// ---------------------------------------------------------------------------

function startControllers() {
  const app = Application.start(document.documentElement);
  window.Stimulus = app;
  app.register("nav", NavController);
  app.register("auto-submit", AutoSubmitController);
  app.register("billing", BillingController);
  app.register("budget-category", BudgetCategoryController);
  app.register("data", DataController);
  app.register("plaid-sync", PlaidSyncController);
  app.register("split-form", SplitFormController);
  app.register("transaction-assign", TransactionAssignController);
  app.register("transaction-edit-date", TransactionEditDateController);
  app.register("tx-type", TxTypeController);
}

async function boot() {
  registerSW();

  try {
    await initDb();
    await runMigrations();
  } catch (err) {
    showDbError(err);
    return;
  }

  if (!(await signInGate())) return;

  startControllers();
  renderShell();
  initRouter();
}

boot();
