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

export function createClient(options = {}) {
  const client = createLibraryClient(options);
  return {
    ...client,
    invoke: guarded(client.invoke),
    quote: guarded(client.quote),
    usage: { log: guarded(client.usage.log), summary: guarded(client.usage.summary) },
  };
}
