// What the two bank-link pages share: their status and error lines, loading
// the provider's Link script, and the formats by which a link goes to the
// user's browser and its result back to the main window (the hand-off address,
// the loopback server's hand-off steps and the fernpath:// deep link).
import { errorText } from "/js/error_text.js";

// Where the desktop link page is served to the user's default browser; also
// its OAuth return address, registered with the provider.
export const LOCAL_SERVER_URL = "http://127.0.0.1:47629/plaid_link_window.html";

// The provider's script host is a setting of the deployment: the built-in
// stand-in is served from our own files, so nothing loads from a remote host.
export const PLAID_SCRIPT_HOST = "/platform/plaid";
export const PLAID_SCRIPT_PATH = "/link/v2/stable/link-initialize.js";

// The hand-off address holds the one-time code only: it stands on the default
// browser's command line, which every account on the machine can read.
export const HAND_OFF_KEYS = ["code"];

// What the service client keeps of a sign-in in its storage.
export const SIGN_IN_KEYS = ["qvx_token", "qvx_refresh_token", "qvx_keypair"];

/** Removes every sign-in value of the service client from `storage`. */
export function forgetSignIn(storage) {
  for (const key of SIGN_IN_KEYS) storage.removeItem(key);
}

// Where the loopback server takes a hand-off code, a session back from the
// bank, and the bank's outcome.
export const HAND_OFF_REDEEM_PATH = "/hand-off";
export const HAND_OFF_RESUME_PATH = "/hand-off/resume";
export const HAND_OFF_RESULT_PATH = "/hand-off/result";

// The browser tab's only value of its own: the session that the app's server
// opened for this link. It is worth nothing to another program.
export const LINK_SESSION_KEY = "plaid_link_session";

export function setStatus(text) {
  const el = document.getElementById("status");
  if (el) el.textContent = text;
}

export function setError(text) {
  const el = document.getElementById("error");
  if (!el) return;
  el.textContent = text;
  el.classList.remove("hidden");
}

// The pages' own scripts take it from here.
export { errorText };

/** True when the service refused for lack of credit. */
export function isInsufficientBalance(err) {
  return err?.status === 402 || err?.code === "insufficient_balance";
}

/** The message of an exit that carries an error. */
export function exitErrorMessage(err) {
  return err?.display_message || err?.error_message || JSON.stringify(err);
}

let scriptLoad = null;

/** Adds the Link script once; resolves when the global `Plaid` is there. */
export function loadPlaidScript(src = PLAID_SCRIPT_HOST + PLAID_SCRIPT_PATH) {
  if (globalThis.Plaid?.create) return Promise.resolve(globalThis.Plaid);
  scriptLoad ??= new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = src;
    script.async = true;
    script.onload = () => (globalThis.Plaid?.create ? resolve(globalThis.Plaid) : reject(new Error("Failed to load Plaid SDK")));
    script.onerror = () => reject(new Error("Failed to load Plaid SDK"));
    document.head.append(script);
  }).catch((err) => {
    scriptLoad = null;
    throw err;
  });
  return scriptLoad;
}

/** The key=value pairs of an address fragment ("#a=1&b=2"), percent-decoded. */
export function readFragment(hash) {
  const out = {};
  const text = String(hash ?? "").replace(/^#/, "");
  if (!text) return out;
  for (const part of text.split("&")) {
    const at = part.indexOf("=");
    if (at <= 0) continue;
    try {
      out[decodeURIComponent(part.slice(0, at))] = decodeURIComponent(part.slice(at + 1));
    } catch {
      // a malformed pair is left out
    }
  }
  return out;
}

/** The address that takes the link over into the default browser; the code travels in the fragment. */
export function handOffUrl({ code }) {
  const values = { code };
  return `${LOCAL_SERVER_URL}#` +
    HAND_OFF_KEYS.map((k) => `${k}=${encodeURIComponent(values[k] ?? "")}`).join("&");
}

const START_AGAIN = "start the link again in Fern Path";

// POSTs to the app's loopback server; the answer's JSON, which must hold `fields` as text.
async function askApp(path, body, fields) {
  let response;
  try {
    response = await fetch(path, { method: "POST", body, cache: "no-store" });
  } catch (err) {
    throw new Error(`Fern Path could not be reached (${errorText(err)}): ${START_AGAIN}`);
  }
  const answer = await response.json().catch(() => null);
  if (!response.ok || !fields.every((k) => typeof answer?.[k] === "string")) {
    throw new Error(`Fern Path no longer knows this bank link: ${START_AGAIN}`);
  }
  return answer;
}

/** The link's session for a hand-off code, once: { session, token }. */
export async function redeemHandOffCode(code) {
  const { session, token } = await askApp(HAND_OFF_REDEEM_PATH, code, ["session", "token"]);
  return { session, token };
}

/** The same for the session, when the page is back from the bank. */
export async function resumeLinkSession(session) {
  const answer = await askApp(HAND_OFF_RESUME_PATH, session, ["session", "token"]);
  return { session: answer.session, token: answer.token };
}

/**
 * Hands the bank's outcome to the app, which ends the session: { flow, result }
 * for the deep link (`result` for a success only).
 */
export async function handBackOutcome(session, outcome) {
  const answer = await askApp(HAND_OFF_RESULT_PATH, JSON.stringify({ session, ...outcome }), ["flow"]);
  return { flow: answer.flow, result: typeof answer.result === "string" ? answer.result : null };
}

/**
 * Narrows the page's connections to its own origin and the service's, by a
 * policy added before any outside script runs (policies only ever add limits).
 */
export function limitConnectionsTo(baseUrl) {
  let origin = "";
  try {
    origin = new URL(baseUrl).origin;
  } catch {
    // a relative or unusable base URL: the page's own origin only
  }
  const meta = document.createElement("meta");
  meta.httpEquiv = "Content-Security-Policy";
  meta.content = `connect-src 'self'${origin && origin !== "null" ? ` ${origin}` : ""}`;
  document.head.append(meta);
}

/** fernpath://TYPE?result=…&flow=… for a success, ?flow=… otherwise; both one-time values. */
export function deepLinkUrl(type, result, flow) {
  const query = [];
  if (result) query.push(`result=${encodeURIComponent(result)}`);
  query.push(`flow=${encodeURIComponent(flow ?? "")}`);
  return `fernpath://${type}?${query.join("&")}`;
}

/** The configuration handed to Link, and a promise settled by its outcome. */
export function linkOutcome(Plaid, { token, onEvent, receivedRedirectUri, onSuccess, onExitClean }) {
  return new Promise((resolve, reject) => {
    const config = {
      token,
      onSuccess: (publicToken, metadata) => {
        Promise.resolve().then(() => onSuccess(publicToken, metadata ?? {})).then(resolve, reject);
      },
      onExit: (err) => {
        if (err) reject(new Error(exitErrorMessage(err)));
        else Promise.resolve().then(onExitClean).then(resolve, reject);
      },
    };
    let handler = null;
    // A failure in a handler of its events ends Link too: it must not go on
    // to the bank's site on its own.
    const fail = (err) => {
      handler?.destroy?.();
      reject(err);
    };
    if (onEvent) config.onEvent = (name, metadata) => onEvent(name, metadata, fail);
    if (receivedRedirectUri) config.receivedRedirectUri = receivedRedirectUri;
    handler = Plaid.create(config);
    handler.open();
  });
}

/** exchange_token, then get_accounts; `status` reports each step. */
export async function exchangeAndFetch(client, publicToken, metadata, status) {
  const institutionName = (metadata?.institution ?? {}).name;
  status("Exchanging token…");
  const payload = { public_token: publicToken };
  if (institutionName !== undefined && institutionName !== null) payload.institution_name = institutionName;
  payload.item_type = "depository";
  const { external_id } = await client.invoke("exchange_token", payload);
  status("Fetching accounts…");
  const { accounts } = await client.invoke("get_accounts", { external_id });
  status("Done!");
  const result = { external_id };
  if (institutionName !== undefined && institutionName !== null) result.institution_name = institutionName;
  result.accounts = accounts;
  return result;
}
