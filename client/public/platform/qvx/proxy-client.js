// Stand-in of the framework's proxy-client module: the client library, plus the
// trip to the sign-in page when a call is still refused with 401 after the
// client's own refresh and retry.
import { createClient as createLibraryClient, ProxyError } from "/js/quorvane-client/index.js";
import { usableBaseUrl } from "/js/service_config.js";
import { signInAddress } from "/js/sign_in_address.js";

export function getProxyBaseUrl() {
  return usableBaseUrl(globalThis.localStorage?.getItem("qvx_base_url") ?? "");
}

const isUnauthorized = (err) => err instanceof ProxyError && err.status === 401;

function toSignIn(err) {
  if (isUnauthorized(err) && globalThis.location) {
    // The session has lapsed: say so there, and come back here afterwards.
    globalThis.location.assign(signInAddress({ expired: true }));
  }
  throw err;
}

const guarded = (fn) => (...args) => fn(...args).catch(toSignIn);

// Callers hand over the stored base URL as it is; an address that would carry the
// token in the clear to another host is dropped (the calls then stay on the page's host).
// A path on the page's own host passes; "//host" and "/\host" name another host,
// and so would "/" once the endpoint's own slash follows it.
function safeBaseUrl(value) {
  if (!value) return "";
  if (/^\/[^/\\]/.test(value)) return value;
  return usableBaseUrl(value);
}

// The library asks for a quote once. A service that wants a token for it would
// otherwise send a user with a good refresh token to sign in whenever the access
// token has lapsed: refresh through the shared exchange, then ask once more.
function quoteWithRefresh(client) {
  return async (capability) => {
    try {
      return await client.quote(capability);
    } catch (err) {
      if (!isUnauthorized(err) || !(await client.auth.refresh())) throw err;
      return client.quote(capability);
    }
  };
}

export function createClient(options = {}) {
  const client = createLibraryClient({ ...options, baseUrl: safeBaseUrl(options.baseUrl) });
  return {
    ...client,
    invoke: guarded(client.invoke),
    quote: guarded(quoteWithRefresh(client)),
    usage: { log: guarded(client.usage.log), summary: guarded(client.usage.summary) },
  };
}
