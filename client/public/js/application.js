// Entry module: brings the front end up once per page load.
import { Application } from "@hotwired/stimulus";
import { importRefusal, initDb, storeNotices } from "/js/db.js";
import { runMigrations } from "/js/migrations.js";
import { importRefusedHtml, renderShell, storeNoticeHtml, tokenNotSavedHtml } from "/js/mvc/views/layouts/application.js";
import { initRouter } from "/js/router.js";
import { storeInUse } from "/js/mvc/views/shared/store_in_use.js";
import { isTokenValid, readJwtClaims } from "/js/jwt_claims.js";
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
import { isDesktop } from "/js/is_desktop.js";
import { errorText } from "/js/error_text.js";
import { reportUnhandled } from "/js/report.js";

// The start's timeline, read by the start-up bench: every import is in by now.
performance.mark("fern:boot");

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
  // Another tab holds the browser's database: a screen of the app that says so,
  // and tries again once the user has closed the other tab.
  if (err?.code === "store_in_use") {
    document.body.innerHTML = storeInUse();
    document.getElementById("store-retry").addEventListener("click", () => window.location.reload());
    return;
  }
  const p = document.createElement("p");
  p.style.cssText = "color: red; font-family: monospace; padding: 2rem;";
  p.textContent = `DB init failed: ${errorText(err)}`;
  document.body.replaceChildren(p);
  // What the start had already set aside, and which data it kept.
  for (const line of storeNotices()) {
    const note = document.createElement("p");
    note.style.cssText = "font-family: monospace; padding: 0 2rem;";
    note.textContent = line;
    document.body.append(note);
  }
}

// ---------------------------------------------------------------------------
// Sign-in gate: resolves to true to let the boot go on, false once the page has
// been sent to the sign-in page.

const onSignInPage = () => window.location.pathname.startsWith("/auth.html");

function toSignInPage() {
  window.location.assign("/auth.html");
  return false;
}

export { isTokenValid };

// Desktop only: load auth.json and, unless its access token is still valid,
// exchange the refresh token once. Every outcome leaves the decision to the gate.
export async function restoreDesktopSession() {
  const { hydrate, authStoreDesktop } = await import("/js/auth_store_desktop.js");
  await hydrate();
  if (isTokenValid(authStoreDesktop.getItem("qvx_token"))) return;

  const [{ getProxyBaseUrl, resolveDesktopProxyBaseUrl }, { createAuth }] = await Promise.all([
    import("/js/proxy_client.js"),
    import("/js/quorvane-client/src/auth.js"),
  ]);
  const auth = createAuth(getProxyBaseUrl() || resolveDesktopProxyBaseUrl(), authStoreDesktop);
  let answer = null;
  try {
    answer = await auth.refresh();
  } catch (err) {
    console.warn("[application] silent session restore failed:", errorText(err));
  }
  if (!answer) return;

  const claims = readJwtClaims(answer.token);
  if (claims) localStorage.setItem("qvx_user", JSON.stringify({ id: claims.actor_id }));
}

async function signInGate() {
  if (isDesktop) {
    import("/js/desktop_plaid_link.js")
      .then((m) => m.initDesktopPlaidLink())
      .catch((err) => console.warn("[application] desktop plaid deep-link init failed:", errorText(err)));
    if (onSignInPage()) return true;
    await restoreDesktopSession();
    const { getItem, whenWritten } = await import("/js/auth_store_desktop.js");
    // A present but expired token does not pass: the restore has tried to refresh it.
    if (isTokenValid(getItem("qvx_token"))) return true;
    // Leaving the page would drop the store's queued writes (a refusal's cleared tokens).
    await whenWritten();
    return toSignInPage();
  }

  // In a browser an expired token passes; the service client handles its refusal.
  if (onSignInPage() || localStorage.getItem("qvx_token")) return true;
  return toSignInPage();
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
  reportUnhandled();
  registerSW();

  try {
    await initDb();
    performance.mark("fern:store-open");
    await runMigrations();
    performance.mark("fern:migrated");
  } catch (err) {
    showDbError(err);
    return;
  }

  if (!(await signInGate())) return;
  performance.mark("fern:signed-in");

  startControllers();
  renderShell();
  const refused = importRefusal();
  const flash = document.getElementById("flash-container");
  flash.innerHTML = (refused ? importRefusedHtml(refused) : "") + (storeNotices().length ? storeNoticeHtml(storeNotices()) : "");
  if (isDesktop) await watchTokenWrites();
  initRouter();
}

// A token write that failed (a refresh's new pair, say) lives only in memory:
// the page says so for as long as the file lags behind.
async function watchTokenWrites() {
  const { onWriteProblem, writeProblem } = await import("/js/auth_store_desktop.js");
  const notice = document.createElement("div");
  notice.id = "token-write-problem";
  document.getElementById("flash-container").append(notice);
  const show = (reason) => {
    notice.innerHTML = reason ? tokenNotSavedHtml(reason) : "";
  };
  onWriteProblem(show);
  show(writeProblem());
}

boot();
