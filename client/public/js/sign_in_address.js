// The trip to the sign-in page and back: the page the user was on rides along in
// the address, so that signing in returns there. Only a path of this app may be
// carried back; anything else (another site, another scheme) falls back to "/".

const SIGN_IN_PAGE = "/auth.html";

const sameOrigin = (url, here) => url.protocol === here.protocol && url.host === here.host;

/**
 * The in-app path that `value` names, with its query and fragment, or null when
 * it is not a path of this page's own origin (or is the sign-in page itself).
 */
export function safeReturnPath(value, here = globalThis.location) {
  if (typeof value !== "string" || !value.startsWith("/") || !here?.href) return null;
  // "//host" and "/\host" name another host; control characters are dropped by
  // the URL parser and could hide either.
  if (/^\/[/\\]/.test(value) || /[\\\u0000-\u001f\u007f]/.test(value)) return null;
  let url;
  try {
    url = new URL(value, here.href);
  } catch {
    return null;
  }
  if (!sameOrigin(url, here)) return null;
  if (url.pathname.startsWith(SIGN_IN_PAGE)) return null;
  const path = url.pathname + url.search + url.hash;
  // What is handed on is what must be checked: dot segments resolve away, so a
  // harmless-looking input ("/.//host") can come out as "//host", which the next
  // page reads as another host. The path itself must start with exactly one "/",
  // hold no backslash or control character, and lead back to this very address.
  if (!/^\/(?![/\\])/.test(path) || /[\\\u0000-\u001f\u007f]/.test(path)) return null;
  let again;
  try {
    again = new URL(path, here.href);
  } catch {
    return null;
  }
  if (!sameOrigin(again, here) || again.href !== url.href) return null;
  return path;
}

/** The sign-in page's address, carrying the page shown now and whether a session lapsed. */
export function signInAddress({ expired = false, here = globalThis.location } = {}) {
  const params = new URLSearchParams();
  if (expired) params.set("expired", "1");
  const back = safeReturnPath(`${here.pathname ?? ""}${here.search ?? ""}${here.hash ?? ""}`, here);
  if (back && back !== "/") params.set("return", back);
  const query = params.toString();
  return query ? `${SIGN_IN_PAGE}?${query}` : SIGN_IN_PAGE;
}
