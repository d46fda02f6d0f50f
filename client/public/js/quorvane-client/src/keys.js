export const KEYPAIR_KEY = "qvx_keypair";

const ED25519 = { name: "Ed25519" };

function toBase64(bytes) {
  let text = "";
  for (const byte of new Uint8Array(bytes)) text += String.fromCharCode(byte);
  return btoa(text);
}

export function createKeys(storage = globalThis.localStorage) {
  function storedPair() {
    const text = storage.getItem(KEYPAIR_KEY);
    return text ? JSON.parse(text) : null;
  }

  return {
    async generate() {
      const pair = await crypto.subtle.generateKey(ED25519, true, ["sign", "verify"]);
      const [privateJwk, publicJwk] = await Promise.all([
        crypto.subtle.exportKey("jwk", pair.privateKey),
        crypto.subtle.exportKey("jwk", pair.publicKey),
      ]);
      storage.setItem(KEYPAIR_KEY, JSON.stringify({ privateJwk, publicJwk }));
    },

    exists() {
      return Boolean(storage.getItem(KEYPAIR_KEY));
    },

    async publicKey() {
      const pair = storedPair();
      if (!pair) return null;
      const key = await crypto.subtle.importKey("jwk", pair.publicJwk, ED25519, true, ["verify"]);
      return toBase64(await crypto.subtle.exportKey("raw", key));
    },

    clear() {
      storage.setItem(KEYPAIR_KEY, "");
    },

    async sign(message) {
      const pair = storedPair();
      if (!pair) throw new Error("No keypair found. Call keys.generate() first.");
      const key = await crypto.subtle.importKey("jwk", pair.privateJwk, ED25519, false, ["sign"]);
      return toBase64(await crypto.subtle.sign(ED25519, key, new TextEncoder().encode(message)));
    },
  };
}
