// Main window only: takes the fernpath:// deep links by which a bank link that
// went on in the user's browser comes back, and stores the ones that answer the
// desktop link the bank-link screen started.
import { navigate } from "/js/mvc/controllers/application_controller.js";
import { storePlaidConnection } from "/js/plaid_store.js";
import { errorText } from "/js/error_text.js";

const TAG = "[desktop_plaid_link]";
const LINK_FLOW_KEY = "plaid_link_flow";
const ACTIONS = new Set(["plaid-link-success", "plaid-link-exit", "plaid-link-billing"]);

/** base64url (padding optional) to text; bytes that are no valid UTF-8 throw. */
export function base64UrlDecode(text) {
  let b64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
  while (b64.length % 4 !== 0) b64 += "=";
  const binary = atob(b64);
  const bytes = Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}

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

  const data = url.searchParams.get("data");
  if (!data) {
    console.warn(`${TAG} plaid-link-success with no data param`);
    return;
  }
  try {
    const result = JSON.parse(base64UrlDecode(data));
    await storePlaidConnection(result);
  } catch (err) {
    console.error(`${TAG} failed to store connection:`, errorText(err));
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
      console.error(TAG, errorText(err));
    }
  }

  await onOpenUrl((urls) => {
    for (const url of Array.isArray(urls) ? urls : []) {
      handleUrl(url).catch((err) => console.error(TAG, errorText(err)));
    }
  });
}
