// Settings of the build for reaching the proxy service.

import { SERVICE_BASE_URL } from "./build_config.js";

// The service's address built into the desktop program; used when no base URL is
// stored. Set at build time (FERN_SERVICE_URL; by default the local development service).
export const DESKTOP_FALLBACK_PROXY_BASE_URL = SERVICE_BASE_URL;

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

// A base URL from storage is used only over https, or over http to this machine,
// so tokens never travel in the clear. Anything else counts as not set.
export function usableBaseUrl(value) {
  if (typeof value !== "string" || value === "") return "";
  let url;
  try {
    url = new URL(value);
  } catch {
    return "";
  }
  if (url.protocol === "https:" || (url.protocol === "http:" && LOOPBACK_HOSTS.has(url.hostname))) return value;
  return "";
}

/** Why `usableBaseUrl` turned a non-empty value down, for the user; "" when it did not. */
export function refusedBaseUrlMessage(value) {
  if (typeof value !== "string" || value === "" || usableBaseUrl(value)) return "";
  try {
    new URL(value);
  } catch {
    return `Proxy URL refused: ${value} is not a valid address.`;
  }
  return `Proxy URL refused: ${value} is not https (plain http is allowed only to this computer).`;
}

// The card-payment provider's page script, version 3. Served from the built-in
// files (a stand-in of our own), so the page never loads code from another host.
export const PAYMENT_SCRIPT_URL = "/platform/stripe/v3.js";
