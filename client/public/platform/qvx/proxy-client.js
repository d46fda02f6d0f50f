// Stand-in of the framework's proxy-client module: the client library, plus the
// trip to the sign-in page when a call is still refused with 401 after the
// client's own refresh and retry.
import { createClient as createLibraryClient, ProxyError } from "/js/quorvane-client/index.js";
import { usableBaseUrl } from "/js/service_config.js";

export function getProxyBaseUrl() {
  return usableBaseUrl(globalThis.localStorage?.getItem("qvx_base_url") ?? "");
}

function toSignIn(err) {
  if (err instanceof ProxyError && err.status === 401 && globalThis.location) {
    globalThis.location.assign("/auth.html");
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

export function createClient(options = {}) {
  const client = createLibraryClient({ ...options, baseUrl: safeBaseUrl(options.baseUrl) });
  return {
    ...client,
    invoke: guarded(client.invoke),
    quote: guarded(client.quote),
    usage: { log: guarded(client.usage.log), summary: guarded(client.usage.summary) },
  };
}
