// Typed failures of the proxy service.
export class ProxyError extends Error {
  constructor(message, status, code = null) {
    super(message);
    this.name = "ProxyError";
    this.status = Number(status);
    this.code = code || null;
  }

  get isInsufficientBalance() {
    return this.status === 402 && this.code === "insufficient_balance";
  }
}

export class InsufficientBalanceError extends ProxyError {
  constructor(message) {
    super(message, 402, "insufficient_balance");
    this.name = "InsufficientBalanceError";
  }
}

// A failure body that is not a JSON object counts as an empty object.
export async function readFailureBody(response) {
  try {
    const body = JSON.parse(await response.text());
    return body && typeof body === "object" && !Array.isArray(body) ? body : {};
  } catch {
    return {};
  }
}
