// Main window only: takes the fernpath:// deep links by which a bank link that
// went on in the user's browser comes back, and finishes the ones that answer
// the desktop link the bank-link screen started: the deep link carries a
// one-time code for the bank's outcome, which the app holds, and the service
// calls are made here, with the sign-in that never left the app.
import { navigate } from "/js/mvc/controllers/application_controller.js";
import { storePlaidConnection } from "/js/plaid_store.js";
import { errorText } from "/js/error_text.js";
import { exchangeAndFetch, isInsufficientBalance } from "/js/plaid_link_page.js";
import { createClient, resolveDesktopProxyBaseUrl } from "/js/proxy_client.js";
import { report } from "/js/report.js";

const TAG = "[desktop_plaid_link]";
const LINK_FLOW_KEY = "plaid_link_flow";
const ACTIONS = new Set(["plaid-link-success", "plaid-link-exit", "plaid-link-billing"]);

// The flow value is checked and spent before anything is awaited, so two
// deliveries of one link cannot both get through.
function takeFlow(url) {
  const pending = localStorage.getItem(LINK_FLOW_KEY);
  const flow = url.searchParams.get("flow");
  if (!pending) {
    console.warn(TAG, "ignoring deep link: no bank link is pending");
    return false;
  }
  if (!flow) {
    console.warn(TAG, "ignoring deep link without a flow value");
    return false;
  }
  if (flow !== pending) {
    console.warn(TAG, "ignoring deep link of another bank link");
    return false;
  }
  localStorage.removeItem(LINK_FLOW_KEY);
  return true;
}

export async function handleUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    console.warn(`${TAG} ignoring unparseable URL:`, text);
    return;
  }
  if (url.protocol !== "fernpath:") return;

  const action = url.hostname || url.pathname.replace(/^\/+/, "");
  if (!ACTIONS.has(action)) {
    console.warn(`${TAG} unknown deep link action:`, action);
    return;
  }
  if (!takeFlow(url)) return;

  if (action === "plaid-link-exit") return;
  if (action === "plaid-link-billing") {
    navigate("/billing");
    return;
  }

  const code = url.searchParams.get("result");
  if (!code) {
    console.warn(`${TAG} plaid-link-success with no result param`);
    return;
  }
  const status = (text) => {
    const el = document.getElementById("plaid-status-text");
    if (el) el.textContent = text;
  };
  try {
    const { invoke } = await import("/js/vendor/shell-bindings.js");
    const outcome = await invoke("plugin:local-server|take_link_result", { result: code });
    const metadata = { institution: outcome.institution_name == null ? {} : { name: outcome.institution_name } };
    const result = await exchangeAndFetch(createClient({ baseUrl: resolveDesktopProxyBaseUrl() }), outcome.public_token, metadata, status);
    status("Saving data…");
    await storePlaidConnection(result);
  } catch (err) {
    if (isInsufficientBalance(err)) {
      navigate("/billing");
      return;
    }
    report("desktop_plaid_link", "failed to store connection", err);
    navigate("/banks/link");
    return;
  }
  navigate("/accounts");
}

/** Resolves once the receiver listens for opened URLs. */
export async function initDesktopPlaidLink() {
  const { getCurrentDeepLinkUrls, onOpenUrl } = await import("/js/vendor/shell-bindings.js");

  let launchUrls = null;
  try {
    launchUrls = await getCurrentDeepLinkUrls();
  } catch (err) {
    console.warn(`${TAG} getCurrentDeepLinkUrls failed:`, errorText(err));
  }
  for (const url of Array.isArray(launchUrls) ? launchUrls : []) {
    try {
      await handleUrl(url);
    } catch (err) {
      report("desktop_plaid_link", "", err);
    }
  }

  await onOpenUrl((urls) => {
    for (const url of Array.isArray(urls) ? urls : []) {
      handleUrl(url).catch((err) => report("desktop_plaid_link", "", err));
    }
  });
}
