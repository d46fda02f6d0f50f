import { InsufficientBalanceError, ProxyError, readFailureBody } from "./errors.js";

const bearer = (token) => (token ? { Authorization: `Bearer ${token}` } : {});

// GET with the stored token; failures become a ProxyError without refresh or retry.
export async function getJson(url, auth) {
  const response = await fetch(url, { headers: bearer(auth.getToken()) });
  if (!response.ok) {
    const failure = await readFailureBody(response);
    throw new ProxyError(failure.error || response.statusText, response.status);
  }
  return response.json();
}

export function createInvoke(baseUrl, auth, keys) {
  return async function invoke(capability, payload, options = {}, isRetry = false) {
    const envelope = { capability, payload };
    if (options?.sign) {
      const canonical = `${capability}:${JSON.stringify(payload)}`;
      const [publicKey, value] = await Promise.all([keys.publicKey(), keys.sign(canonical)]);
      envelope.signature = { algorithm: "ed25519", public_key: publicKey, value };
    }

    // Read now, so that the retry sends the token the refresh stored.
    const token = auth.getToken();
    const response = await fetch(`${baseUrl}/api/capability`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...bearer(token) },
      body: JSON.stringify(envelope),
    });
    if (response.ok) return response.json();

    const failure = await readFailureBody(response);
    if (response.status === 402 && failure.code === "insufficient_balance") {
      throw new InsufficientBalanceError(failure.error || "Insufficient balance");
    }
    if (response.status === 401 && !isRetry && typeof auth.refresh === "function") {
      // A concurrent call may have refreshed already; then only the retry is left to do.
      const current = auth.getToken();
      const renewed = (current && current !== token) || (await Promise.resolve().then(() => auth.refresh()).catch(() => null));
      if (renewed) return invoke(capability, payload, options, true);
    }
    throw new ProxyError(failure.error || response.statusText, response.status, failure.code);
  };
}

export function createQuote(baseUrl, auth) {
  return function quote(capability) {
    return getJson(`${baseUrl}/api/capability/quote?capability=${encodeURIComponent(capability)}`, auth);
  };
}
