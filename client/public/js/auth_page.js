// The sign-in page: sign in, register, or ask for a password-reset mail. It posts
// its own requests and, once signed in, loads "/" whose boot lets the user in.
import { readJwtClaims } from "/js/jwt_claims.js";
import { refusedBaseUrlMessage, usableBaseUrl } from "/js/service_config.js";
import { safeReturnPath } from "/js/sign_in_address.js";
import { isDesktop } from "/js/is_desktop.js";
import { errorText as messageOf } from "/js/error_text.js";

const byId = (id) => document.getElementById(id);

// Where a sign-in leads: back to the page the user was sent here from, when the
// address names one of this app's own pages, else the start page.
function afterSignIn() {
  return safeReturnPath(new URLSearchParams(window.location.search).get("return")) ?? "/";
}

async function baseUrl() {
  const stored = localStorage.getItem("qvx_base_url") ?? "";
  const usable = usableBaseUrl(stored);
  if (usable) return usable;
  if (isDesktop) {
    const { resolveDesktopProxyBaseUrl } = await import("/js/proxy_client.js");
    return resolveDesktopProxyBaseUrl();
  }
  // A deployment's address that is turned down says why, not merely that none is set.
  const refused = refusedBaseUrlMessage(stored);
  if (refused) throw new Error(refused);
  return "";
}

async function apiPost(path, body) {
  const base = await baseUrl();
  if (!base) throw new Error("Proxy URL not configured.");
  const response = await fetch(base + path, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify(body),
  });
  let data = {};
  try {
    data = JSON.parse(await response.text());
  } catch {
    // an answer that is not JSON counts as empty
  }
  if (!data || typeof data !== "object" || Array.isArray(data)) data = {};
  if (!response.ok) {
    const listed = Array.isArray(data.errors) && data.errors.length ? data.errors.join(", ") : "";
    throw new Error(data.error || listed || `Error ${response.status}`);
  }
  return data;
}

function setError(id, message) {
  const box = byId(id);
  box.textContent = message;
  box.hidden = !message;
}

// Busy state of a form's submit button; the returned function ends it.
function setBtn(form) {
  const button = form.querySelector('button[type="submit"]');
  const label = button.textContent;
  button.disabled = true;
  button.textContent = "Please wait…";
  return () => {
    button.disabled = false;
    button.textContent = label;
  };
}

async function storeAuth(answer) {
  // Storing a missing token would leave the text "undefined" as the access token.
  if (typeof answer.token !== "string" || !answer.token) throw new Error("The service answered without a token.");
  localStorage.setItem("qvx_token", answer.token);
  const claims = readJwtClaims(answer.token);
  localStorage.setItem("qvx_user", claims ? JSON.stringify({ id: claims.actor_id }) : "{}");
  if (!isDesktop) return;
  let failure;
  try {
    const { hydrate, authStoreDesktop } = await import("/js/auth_store_desktop.js");
    await hydrate();
    let written = authStoreDesktop.setItem("qvx_token", answer.token);
    if (answer.refresh_token) written = authStoreDesktop.setItem("qvx_refresh_token", answer.refresh_token);
    // Each write stores every token, so the last one's outcome is the file's.
    failure = await written;
  } catch (err) {
    failure = messageOf(err);
  }
  if (failure) {
    console.warn("[auth] failed to persist to desktop file store:", failure);
    // The start that follows reads the file: without the tokens there it would
    // only bring the user back here.
    throw new Error(
      `You are signed in, but the sign-in could not be saved on this computer (${failure}). ` +
        "Make sure the app's data folder can be written to, then sign in again.",
    );
  }
}

function showTab(name) {
  for (const tab of document.querySelectorAll("[data-tab]")) tab.classList.toggle("active", tab.dataset.tab === name);
  for (const panel of document.querySelectorAll("[data-panel]")) panel.hidden = panel.dataset.panel !== name;
}

async function signIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  setError("login-error", "");
  const done = setBtn(form);
  try {
    const answer = await apiPost("/api/auth/login", { email: byId("login-email").value, password: byId("login-password").value });
    await storeAuth(answer);
    window.location.assign(afterSignIn());
  } catch (err) {
    setError("login-error", messageOf(err));
    done();
  }
}

async function register(event) {
  event.preventDefault();
  const form = event.currentTarget;
  setError("register-error", "");
  const password = byId("register-password").value;
  const confirmation = byId("register-confirm").value;
  if (password !== confirmation) {
    setError("register-error", "Passwords do not match.");
    return;
  }
  const done = setBtn(form);
  try {
    const answer = await apiPost("/api/auth/register", {
      email: byId("register-email").value,
      password,
      password_confirmation: confirmation,
    });
    await storeAuth(answer);
    window.location.assign(afterSignIn());
  } catch (err) {
    setError("register-error", messageOf(err));
    done();
  }
}

async function requestReset(event) {
  event.preventDefault();
  const form = event.currentTarget;
  setError("forgot-error", "");
  setError("forgot-success", "");
  const done = setBtn(form);
  try {
    await apiPost("/api/auth/forgot_password", { email: byId("forgot-email").value });
    setError("forgot-success", "Reset link sent — check your email.");
  } catch (err) {
    setError("forgot-error", messageOf(err));
  } finally {
    done();
  }
}

export function startAuthPage({ proxyBaseUrl = "" } = {}) {
  if (proxyBaseUrl && !proxyBaseUrl.startsWith("__")) localStorage.setItem("qvx_base_url", proxyBaseUrl);
  byId("session-expired").hidden = new URLSearchParams(window.location.search).get("expired") !== "1";

  for (const tab of document.querySelectorAll("[data-tab]")) tab.addEventListener("click", () => showTab(tab.dataset.tab));
  byId("show-forgot").addEventListener("click", () => {
    byId("forgot-tab").hidden = false;
    showTab("forgot");
  });
  byId("login-form").addEventListener("submit", signIn);
  byId("register-form").addEventListener("submit", register);
  byId("forgot-form").addEventListener("submit", requestReset);
}
