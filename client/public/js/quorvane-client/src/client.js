import { createAuth } from "./auth.js";
import { createInvoke, createQuote } from "./invoke.js";
import { createKeys } from "./keys.js";
import { createUsage } from "./usage.js";

// Every part reads tokens and keys from the storage at the moment of use, so two
// clients over one storage object see each other's writes at once.
export function createClient({ baseUrl = "", storage = globalThis.localStorage } = {}) {
  const auth = createAuth(baseUrl, storage);
  const keys = createKeys(storage);
  return {
    auth,
    keys,
    invoke: createInvoke(baseUrl, auth, keys),
    quote: createQuote(baseUrl, auth),
    usage: createUsage(baseUrl, auth),
  };
}
