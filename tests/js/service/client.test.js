// The client library against the development service over real HTTP.
import assert from "node:assert/strict";
import { createPublicKey, verify } from "node:crypto";
import { after, before, beforeEach, describe, test } from "node:test";

import { MemoryStorage } from "../../support/globals.mjs";
import { createClient, InsufficientBalanceError, ProxyError } from "quorvane-client";
import { createAuth } from "/js/quorvane-client/src/auth.js";
import { startDevService } from "../../../tools/dev-service/service.js";

let service;
let user;
before(async () => {
  service = await startDevService();
  user = service.createUser("ada@example.com", "correct horse");
});
after(() => service.close());
beforeEach(() => service.reset());

const paths = () => service.requests.map((r) => `${r.method} ${r.path}`);
const refreshCount = () => paths().filter((p) => p === "POST /api/auth/refresh").length;

// A storage holding a fresh token pair from the service, or an expired access token.
function signedIn({ expired = false } = {}) {
  const storage = new MemoryStorage();
  const { token, refresh_token } = service.issueTokens(user, { ttlSeconds: expired ? -60 : 600 });
  storage.setItem("qvx_token", token);
  storage.setItem("qvx_refresh_token", refresh_token);
  return storage;
}

const clientOver = (storage) => createClient({ baseUrl: service.url, storage });

describe("failures of a capability call", () => {
  const cases = [
    { name: "402 insufficient_balance", answer: { status: 402, body: { error: "Top up first", code: "insufficient_balance" } }, type: InsufficientBalanceError, status: 402, message: "Top up first", code: "insufficient_balance" },
    { name: "402 insufficient_balance without a message", answer: { status: 402, body: { code: "insufficient_balance" } }, type: InsufficientBalanceError, status: 402, message: "Insufficient balance", code: "insufficient_balance" },
    { name: "402 with another code", answer: { status: 402, body: { error: "Card declined", code: "card_declined" } }, type: ProxyError, status: 402, message: "Card declined", code: "card_declined", plain: true },
    { name: "403 beta_mode", answer: { status: 403, body: { error: "Not yet", code: "beta_mode" } }, type: ProxyError, status: 403, message: "Not yet", code: "beta_mode" },
    { name: "500 with an empty code", answer: { status: 500, body: { error: "boom", code: "" } }, type: ProxyError, status: 500, message: "boom", code: null },
    { name: "503 whose body is not JSON", answer: { status: 503, body: "<html>down</html>" }, type: ProxyError, status: 503, message: "Service Unavailable", code: null },
    { name: "422 whose body is a JSON array", answer: { status: 422, body: ["x"] }, type: ProxyError, status: 422, message: "Unprocessable Entity", code: null },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      service.script({ path: "/api/capability", ...c.answer });
      const err = await clientOver(signedIn()).invoke("get_balance", {}).catch((e) => e);
      assert.ok(err instanceof c.type, `got ${err?.name}`);
      if (c.plain) assert.ok(!(err instanceof InsufficientBalanceError));
      assert.equal(err.status, c.status);
      assert.equal(err.message, c.message);
      assert.equal(err.code, c.code);
      assert.equal(err.isInsufficientBalance, c.type === InsufficientBalanceError);
      assert.equal(refreshCount(), 0);
    });
  }

  test("a real lack of credit at the service is an InsufficientBalanceError, and nothing is charged", async () => {
    const poor = service.createUser("poor@example.com", "correct horse", { balanceCents: 3 });
    const storage = new MemoryStorage();
    storage.setItem("qvx_token", service.issueTokens(poor).token);
    const client = clientOver(storage);
    await assert.rejects(client.invoke("sync_transactions", { external_id: "x" }), InsufficientBalanceError);
    assert.deepEqual(await client.invoke("get_balance", {}), { balance_dollars: 0.03, raw_cost_cents: 0, markup_cents: 0, total_charged_cents: 0 });
  });

  test("a 2xx answer that is not JSON rejects with the parser's error", async () => {
    service.script({ path: "/api/capability", status: 200, body: "not json" });
    await assert.rejects(clientOver(signedIn()).invoke("get_balance", {}), SyntaxError);
  });

  test("a dropped connection rejects with the network error, not a ProxyError", async () => {
    service.script({ path: "/api/capability", drop: true });
    const err = await clientOver(signedIn()).invoke("get_balance", {}).catch((e) => e);
    assert.ok(err instanceof TypeError && !(err instanceof ProxyError), String(err));
  });

  test("a quote needs no token; quote and usage fail without refresh: a 401 rejects at once", async () => {
    const quote = await clientOver(new MemoryStorage()).quote("sync_transactions");
    assert.deepEqual([quote.raw_cost_cents, quote.markup_cents, quote.total_charged_cents], [5, 2, 7]);
    assert.equal(service.requests[0].headers.authorization, undefined);

    const client = clientOver(signedIn({ expired: true }));
    service.script({ method: "GET", path: "/api/capability/quote", status: 401, body: { error: "Token expired", code: "token_expired" } });
    for (const call of [() => client.quote("sync_transactions"), () => client.usage.summary(), () => client.usage.log()]) {
      const err = await call().catch((e) => e);
      assert.ok(err instanceof ProxyError);
      assert.equal(err.status, 401);
      assert.equal(err.code, null);
    }
    assert.equal(refreshCount(), 0);
  });
});

describe("sign-in requests", () => {
  test("register stores both tokens; a refusal joins the service's errors with \", \"", async () => {
    const storage = new MemoryStorage();
    const { auth } = clientOver(storage);
    await auth.register("new@example.com", "long enough", "long enough");
    assert.match(storage.getItem("qvx_token"), /^[\w-]+\.[\w-]+\.[\w-]+$/);
    assert.ok(storage.getItem("qvx_refresh_token"));
    assert.deepEqual(service.requests.at(-1).body, { email: "new@example.com", password: "long enough", password_confirmation: "long enough" });

    const err = await auth.register("bad", "short", "other").catch((e) => e);
    assert.ok(err instanceof ProxyError);
    assert.equal(err.status, 422);
    assert.equal(err.message, "Email is invalid, Password is too short (minimum is 8 characters), Password confirmation doesn't match Password");
    assert.equal(err.code, null);
  });

  test("login refusal uses the service's error; an answer without refresh_token keeps the stored one", async () => {
    const storage = new MemoryStorage();
    const { auth } = clientOver(storage);
    await assert.rejects(auth.login("ada@example.com", "wrong"), { name: "ProxyError", status: 401, message: "Invalid email or password" });
    assert.equal(auth.getToken(), null);

    storage.setItem("qvx_refresh_token", "kept");
    service.script({ path: "/api/auth/login", status: 200, body: { token: "a.b.c" } });
    await auth.login("ada@example.com", "correct horse");
    assert.equal(storage.getItem("qvx_token"), "a.b.c");
    assert.equal(storage.getItem("qvx_refresh_token"), "kept");
  });

  test("logout spends the refresh token with the bearer and always clears; a failed logout clears too", async () => {
    const storage = signedIn();
    const { auth } = clientOver(storage);
    const { token, refresh } = { token: storage.getItem("qvx_token"), refresh: storage.getItem("qvx_refresh_token") };
    await auth.logout();
    const sent = service.requests.at(-1);
    assert.equal(sent.path, "/api/auth/logout");
    assert.equal(sent.headers.authorization, `Bearer ${token}`);
    assert.deepEqual(sent.body, { refresh_token: refresh });
    assert.equal(storage.getItem("qvx_token"), "");
    assert.equal(storage.getItem("qvx_refresh_token"), "");
    // the service no longer takes the refresh token
    const stale = new MemoryStorage();
    stale.setItem("qvx_refresh_token", refresh);
    assert.equal(await createAuth(service.url, stale).refresh(), null);
    assert.equal(service.requests.at(-1).path, "/api/auth/refresh");

    const again = signedIn();
    service.script({ path: "/api/auth/logout", drop: true });
    await clientOver(again).auth.logout();
    assert.equal(again.getItem("qvx_token"), "");
    assert.equal(again.getItem("qvx_refresh_token"), "");
  });

  test("a stored empty token sends no Authorization header; an empty refresh token sends no refresh", async () => {
    const storage = new MemoryStorage();
    storage.setItem("qvx_token", "");
    storage.setItem("qvx_refresh_token", "");
    const client = clientOver(storage);
    await assert.rejects(client.invoke("get_balance", {}), { status: 401 });
    assert.deepEqual(paths(), ["POST /api/capability"]);
    assert.equal(service.requests[0].headers.authorization, undefined);
    assert.equal(client.auth.getToken(), null);
  });
});

describe("refresh", () => {
  const cases = [
    { name: "network drop keeps both tokens", answer: { drop: true }, result: null, kept: true },
    { name: "500 keeps both tokens", answer: { status: 500, body: { error: "down" } }, result: null, kept: true },
    { name: "400 clears both tokens", answer: { status: 400, body: { error: "bad" } }, result: null, kept: false },
    { name: "401 clears both tokens", answer: { status: 401, body: { error: "spent" } }, result: null, kept: false },
    { name: "200 without a token clears both tokens", answer: { status: 200, body: { refresh_token: "r2" } }, result: null, kept: false },
    { name: "200 with a body that is not JSON clears both tokens", answer: { status: 200, body: "{token:" }, result: null, kept: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const storage = new MemoryStorage();
      storage.setItem("qvx_token", "old.token.x");
      storage.setItem("qvx_refresh_token", "r1");
      service.script({ path: "/api/auth/refresh", ...c.answer });
      const auth = createAuth(service.url, storage);
      assert.equal(await auth.refresh(), c.result);
      assert.deepEqual(service.requests.map((r) => r.body), [{ refresh_token: "r1" }]);
      assert.equal(auth.getToken(), c.kept ? "old.token.x" : null);
      assert.equal(storage.getItem("qvx_refresh_token"), c.kept ? "r1" : "");
    });
  }

  test("success stores the rotated pair, and the spent token is refused afterwards", async () => {
    const storage = signedIn({ expired: true });
    const spent = storage.getItem("qvx_refresh_token");
    const auth = createAuth(service.url, storage);
    const answer = await auth.refresh();
    assert.equal(answer.token, storage.getItem("qvx_token"));
    assert.equal(answer.refresh_token, storage.getItem("qvx_refresh_token"));
    assert.notEqual(answer.refresh_token, spent);

    const stale = new MemoryStorage();
    stale.setItem("qvx_token", "x");
    stale.setItem("qvx_refresh_token", spent);
    assert.equal(await createAuth(service.url, stale).refresh(), null);
    assert.equal(stale.getItem("qvx_refresh_token"), "");
  });

  test("a refusal does not clear a pair that another tab stored meanwhile", async () => {
    const storage = new MemoryStorage();
    storage.setItem("qvx_token", "old");
    storage.setItem("qvx_refresh_token", "r1");
    // The other tab's rotation lands while our spent token is being refused.
    service.script({ path: "/api/auth/refresh", status: 401, body: {}, delayMs: 50 });
    const pending = createAuth(service.url, storage).refresh();
    setTimeout(() => {
      storage.setItem("qvx_token", "theirs");
      storage.setItem("qvx_refresh_token", "r2");
    }, 10);
    assert.deepEqual(await pending, { token: "theirs", refresh_token: "r2" });
    assert.equal(storage.getItem("qvx_refresh_token"), "r2");
  });
});

describe("401 on a capability call", () => {
  test("refreshes once and retries with the new token", async () => {
    const storage = signedIn({ expired: true });
    const expiredToken = storage.getItem("qvx_token");
    const result = await clientOver(storage).invoke("get_balance", {});
    assert.equal(result.balance_dollars, 10);
    assert.deepEqual(paths(), ["POST /api/capability", "POST /api/auth/refresh", "POST /api/capability"]);
    assert.equal(service.requests[0].headers.authorization, `Bearer ${expiredToken}`);
    assert.equal(service.requests[2].headers.authorization, `Bearer ${storage.getItem("qvx_token")}`);
  });

  test("a retry answered 401 again rejects with 401 after exactly one refresh", async () => {
    service.script({ path: "/api/capability", status: 401, body: { error: "no" }, times: 2 });
    const err = await clientOver(signedIn()).invoke("get_balance", {}).catch((e) => e);
    assert.equal(err.status, 401);
    assert.equal(err.message, "no");
    assert.deepEqual(paths(), ["POST /api/capability", "POST /api/auth/refresh", "POST /api/capability"]);
  });

  test("a refused refresh rejects the call with 401 and signs out", async () => {
    const storage = signedIn({ expired: true });
    storage.setItem("qvx_refresh_token", "not-issued");
    await assert.rejects(clientOver(storage).invoke("get_balance", {}), { name: "ProxyError", status: 401 });
    assert.equal(storage.getItem("qvx_token"), "");
    assert.deepEqual(paths(), ["POST /api/capability", "POST /api/auth/refresh"]);
  });

  test("three concurrent 401s of two clients over one storage share one refresh", async () => {
    const storage = signedIn({ expired: true });
    const [a, b] = [clientOver(storage), clientOver(storage)];
    service.script({ path: "/api/auth/refresh", delayMs: 100 });
    const results = await Promise.all([a.invoke("get_balance", {}), b.invoke("get_balance", {}), a.invoke("get_balance", {})]);
    assert.equal(results.length, 3);
    assert.equal(refreshCount(), 1);
    const retried = service.requests.filter((r) => r.path === "/api/capability").slice(3);
    assert.equal(retried.length, 3);
    for (const r of retried) assert.equal(r.headers.authorization, `Bearer ${storage.getItem("qvx_token")}`);
  });

  test("a call whose token was replaced while it ran retries without refreshing again", async () => {
    const storage = signedIn({ expired: true });
    const client = clientOver(storage);
    await client.invoke("get_balance", {}); // first call refreshes
    service.reset();
    // A slow call that left with the expired token comes back 401 after the refresh.
    storage.setItem("qvx_token", service.issueTokens(user, { ttlSeconds: -60 }).token);
    service.script({ path: "/api/capability", status: 401, body: {}, delayMs: 80 });
    const slow = client.invoke("get_balance", {});
    await new Promise((r) => setTimeout(r, 20));
    await client.auth.refresh();
    await slow;
    assert.equal(refreshCount(), 1);
  });
});

describe("signed calls", () => {
  test("the service verifies the Ed25519 signature over \"name:payload\"", async () => {
    const storage = signedIn();
    const client = clientOver(storage);
    await client.keys.generate();
    assert.ok(client.keys.exists());
    const payload = { external_id: "ignored", zeta: 1, alpha: "ü" };
    await assert.rejects(client.invoke("get_accounts", payload, { sign: true }), { status: 404 }); // signature passed, item unknown

    const { signature } = service.requests.at(-1).body;
    assert.equal(signature.algorithm, "ed25519");
    const raw = Buffer.from(signature.public_key, "base64");
    assert.equal(raw.length, 32);
    const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: raw.toString("base64url") }, format: "jwk" });
    const canonical = 'get_accounts:{"external_id":"ignored","zeta":1,"alpha":"ü"}';
    assert.ok(verify(null, Buffer.from(canonical), key, Buffer.from(signature.value, "base64")));
    assert.equal(await client.keys.publicKey(), signature.public_key);

    // A tampered payload under the same signature is refused by the service.
    const forged = await fetch(`${service.url}/api/capability`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${storage.getItem("qvx_token")}` },
      body: JSON.stringify({ capability: "get_balance", payload: {}, signature }),
    });
    assert.equal(forged.status, 400);
    assert.equal((await forged.json()).code, "invalid_signature");
  });

  test("signing without a key pair rejects before any request", async () => {
    const client = clientOver(signedIn());
    client.keys.clear();
    assert.equal(client.keys.exists(), false);
    assert.equal(await client.keys.publicKey(), null);
    await assert.rejects(client.invoke("get_balance", {}, { sign: true }), { message: "No keypair found. Call keys.generate() first." });
    assert.deepEqual(service.requests, []);
  });
});

describe("usage.log query", () => {
  const cases = [
    [undefined, "/api/usage/log"],
    [{}, "/api/usage/log"],
    [{ status: null, provider: undefined }, "/api/usage/log"],
    [{ capability: "sync_transactions", provider: null, page: 2 }, "/api/usage/log?capability=sync_transactions&page=2"],
    [{ start_date: "2024-01-01", capability: "a b&c=d", status: "success" }, "/api/usage/log?start_date=2024-01-01&capability=a+b%26c%3Dd&status=success"],
  ];
  for (const [filters, path] of cases) {
    test(`${JSON.stringify(filters)} requests ${path}`, async () => {
      const answer = await clientOver(signedIn()).usage.log(filters);
      assert.equal(service.requests.at(-1).path, path);
      assert.deepEqual(Object.keys(answer), ["records", "total", "page", "pages"]);
    });
  }

  test("the log and the summary reflect charged calls", async () => {
    const client = clientOver(signedIn());
    const quote = await client.quote("sync_transactions");
    assert.equal(service.requests.at(-1).path, "/api/capability/quote?capability=sync_transactions");
    assert.equal(quote.total_charged_cents, quote.raw_cost_cents + quote.markup_cents);
    const before = (await client.usage.summary()).all_time_total_cents;
    service.script({ path: "/api/capability", status: 200, body: { ok: 1 } }); // scripted: not charged
    await client.invoke("get_balance", {});
    const item = service.state().items;
    item["item-t"] = { user_id: user.id };
    await client.invoke("get_accounts", { external_id: "item-t" });
    const log = await client.usage.log({ capability: "get_accounts" });
    assert.equal(log.records[0].capability, "get_accounts");
    assert.equal(log.records[0].total_charged_cents, 2);
    assert.equal((await client.usage.summary()).all_time_total_cents, before + 2);
  });
});
