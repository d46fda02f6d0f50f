// Reading the claims of an access token (a JSON Web Token) without verifying it:
// the page only needs `exp` and `actor_id`, and the service checks every call.

// The claims object of the token's second segment (base64url, padding optional,
// UTF-8 JSON), or null when there is none or it cannot be read.
export function readJwtClaims(jwt) {
  if (typeof jwt !== "string") return null;
  const segment = jwt.split(".")[1];
  if (!segment || !/^[A-Za-z0-9_-]+={0,2}$/.test(segment)) return null;
  const base64 = segment.replace(/=+$/, "").replace(/-/g, "+").replace(/_/g, "/");
  if (base64.length % 4 === 1) return null;
  try {
    const bytes = Uint8Array.from(atob(base64.padEnd(Math.ceil(base64.length / 4) * 4, "=")), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    return claims && typeof claims === "object" && !Array.isArray(claims) ? claims : null;
  } catch {
    return null;
  }
}

// Valid exactly while the numeric `exp` (seconds) lies in the future; no allowance for skew.
export function isTokenValid(jwt) {
  if (!jwt) return false;
  const exp = readJwtClaims(jwt)?.exp;
  return typeof exp === "number" && exp * 1000 > Date.now();
}
