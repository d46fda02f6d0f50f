import { ProxyError, readFailureBody } from "./errors.js";

export const TOKEN_KEY = "qvx_token";
export const REFRESH_TOKEN_KEY = "qvx_refresh_token";

// A refresh token is good for one exchange, so every client over the same storage
// object joins the exchange already in flight instead of spending the token again.
const exchanges = new WeakMap();

export function createAuth(baseUrl = "", storage = globalThis.localStorage) {
  // The empty string is how a cleared key is stored; it counts as absent.
  const read = (key) => storage.getItem(key) || null;

  function post(path, body, headers = {}) {
    return fetch(`${baseUrl}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify(body),
    });
  }

  function storeTokens(answer) {
    storage.setItem(TOKEN_KEY, answer.token);
    if (answer.refresh_token) storage.setItem(REFRESH_TOKEN_KEY, answer.refresh_token);
  }

  function clearToken() {
    storage.setItem(TOKEN_KEY, "");
    storage.setItem(REFRESH_TOKEN_KEY, "");
  }

  async function signIn(path, body, messageOf) {
    const response = await post(path, body);
    if (!response.ok) {
      const failure = await readFailureBody(response);
      throw new ProxyError(messageOf(failure) || response.statusText, response.status);
    }
    const answer = await response.json();
    // Storing a missing token would leave the text "undefined" as the access token.
    if (!answer || typeof answer.token !== "string" || !answer.token) {
      throw new ProxyError("The service answered without a token.", response.status);
    }
    storeTokens(answer);
  }

  async function register(email, password, passwordConfirmation) {
    await signIn(
      "/api/auth/register",
      { email, password, password_confirmation: passwordConfirmation },
      (failure) => (Array.isArray(failure.errors) && failure.errors.length ? failure.errors.join(", ") : failure.error),
    );
  }

  async function login(email, password) {
    await signIn("/api/auth/login", { email, password }, (failure) => failure.error);
  }

  // Storage objects shared with other windows may offer reload(), which re-reads
  // what those windows have written; without it the storage is taken as current.
  async function reloadStorage() {
    try {
      await storage.reload?.();
    } catch {
      // a store that cannot re-read keeps answering from what it holds
    }
  }

  // The service turned the token down. When someone else (another window or tab)
  // has rotated the pair in the meantime, ours was simply stale: keep theirs.
  async function refused(spent) {
    await reloadStorage();
    const current = read(REFRESH_TOKEN_KEY);
    const token = read(TOKEN_KEY);
    if (current && current !== spent && token) return { token, refresh_token: current };
    clearToken();
    return null;
  }

  async function exchange() {
    await reloadStorage();
    const spent = read(REFRESH_TOKEN_KEY);
    if (!spent) return null;
    let response;
    try {
      response = await post("/api/auth/refresh", { refresh_token: spent });
    } catch {
      return null; // no network: the tokens stay for the next attempt
    }
    if (response.status >= 400 && response.status < 500) return refused(spent);
    // A server failure says nothing about the token; keep it.
    if (!response.ok) return null;
    let answer;
    try {
      answer = JSON.parse(await response.text());
    } catch {
      return refused(spent);
    }
    if (!answer || typeof answer.token !== "string" || !answer.token) return refused(spent);
    storeTokens(answer);
    return answer;
  }

  function refresh() {
    let pending = exchanges.get(storage);
    if (!pending) {
      pending = exchange()
        .catch(() => null)
        .finally(() => exchanges.delete(storage));
      exchanges.set(storage, pending);
    }
    return pending;
  }

  async function logout() {
    const token = read(TOKEN_KEY);
    const refreshToken = read(REFRESH_TOKEN_KEY);
    if (token && refreshToken) {
      try {
        await post("/api/auth/logout", { refresh_token: refreshToken }, { Authorization: `Bearer ${token}` });
      } catch {
        // signing out locally does not depend on the service
      }
    }
    clearToken();
  }

  return {
    register,
    login,
    refresh,
    logout,
    setToken: (jwt) => storage.setItem(TOKEN_KEY, jwt),
    getToken: () => read(TOKEN_KEY),
    clearToken,
  };
}
