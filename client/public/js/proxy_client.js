// The one place where screens get their service client. On the desktop the base
// URL falls back to the built-in address and tokens live in auth.json.
import { createClient as createQvxClient, getProxyBaseUrl } from "qvx/proxy-client";

import { authStoreDesktop } from "./auth_store_desktop.js";
import { DESKTOP_FALLBACK_PROXY_BASE_URL, usableBaseUrl } from "./service_config.js";
import { isDesktop } from "./is_desktop.js";

export { getProxyBaseUrl };

export function resolveDesktopProxyBaseUrl() {
  return usableBaseUrl(localStorage.getItem("qvx_base_url")) || DESKTOP_FALLBACK_PROXY_BASE_URL;
}

export function createClient(options = {}) {
  if (!isDesktop) return createQvxClient(options);
  return createQvxClient({
    ...options,
    baseUrl: usableBaseUrl(options.baseUrl) || resolveDesktopProxyBaseUrl(),
    storage: authStoreDesktop,
  });
}
