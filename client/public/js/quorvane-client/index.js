export { createClient } from "./src/client.js";
export { InsufficientBalanceError, ProxyError } from "./src/errors.js";
