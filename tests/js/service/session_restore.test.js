// The silent sign-in restore of the desktop start, over the stand-in bridge's
// real auth.json and the development service.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, beforeEach, test } from "node:test";

import { installFakeBridge } from "../../support/fake_bridge.js";
import { startDevService } from "../../../tools/dev-service/service.js";

const bridge = installFakeBridge();
let service;
let user;
let restoreDesktopSession;
let hydrate;

const authFile = () => join(bridge.dataDir, "auth.json");
const stored = () => JSON.parse(readFileSync(authFile(), "utf8"));
function writeAuth(tokens) {
  mkdirSync(bridge.dataDir, { recursive: true });
  writeFileSync(authFile(), JSON.stringify(tokens), { mode: 0o600 });
}
const refreshes = () => service.requests.filter((r) => r.path === "/api/auth/refresh");

before(async () => {
  service = await startDevService();
  user = service.createUser("restore@example.com", "correct horse");
  // Importing the entry module boots it: with no auth.json yet, the gate sends
  // the page to the sign-in page and the boot ends there.
  let signInVisit;
  const visited = new Promise((resolve) => (signInVisit = resolve));
  globalThis.location = { pathname: "/budgets", assign: signInVisit };
  ({ restoreDesktopSession } = await import("/js/application.js"));
  assert.equal(await visited, "/auth.html");
  ({ hydrate } = await import("/js/auth_store_desktop.js"));
});
after(() => service.close());
beforeEach(() => {
  service.reset();
  localStorage.clear();
  localStorage.setItem("qvx_base_url", service.url);
});

test("a valid access token is kept without a request", async () => {
  const pair = service.issueTokens(user);
  writeAuth({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token });
  await restoreDesktopSession();
  assert.deepEqual(service.requests, []);
  assert.equal(localStorage.getItem("qvx_user"), null);
});

test("an expired token is refreshed once; the new pair reaches auth.json and qvx_user the actor id", async () => {
  const pair = service.issueTokens(user, { ttlSeconds: -60 });
  writeAuth({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token });
  await restoreDesktopSession();
  assert.equal(refreshes().length, 1);
  assert.deepEqual(JSON.parse(localStorage.getItem("qvx_user")), { id: user.id });
  await hydrate(); // waits for the queued writes, then re-reads
  const now = stored();
  assert.notEqual(now.qvx_token, pair.token);
  assert.notEqual(now.qvx_refresh_token, pair.refresh_token);
});

test("outcomes of the refresh", async () => {
  const cases = [
    { name: "refused", answer: { status: 401, body: { error: "spent" } }, tokens: "cleared", user: null },
    { name: "no network", answer: { drop: true }, tokens: "kept", user: null },
    { name: "server failure", answer: { status: 502, body: "bad gateway" }, tokens: "kept", user: null },
    { name: "a token without actor_id", answer: { status: 200, body: { token: `e30.${Buffer.from('{"exp":1}').toString("base64url")}.s`, refresh_token: "r9" } }, tokens: "replaced", user: "{}" },
    { name: "a token whose claims cannot be read", answer: { status: 200, body: { token: "opaque", refresh_token: "r9" } }, tokens: "replaced", user: null },
  ];
  for (const c of cases) {
    service.reset();
    localStorage.removeItem("qvx_user");
    writeAuth({ qvx_token: "expired.e30.x", qvx_refresh_token: "r1" });
    service.script({ path: "/api/auth/refresh", ...c.answer });
    await restoreDesktopSession();
    await hydrate();
    const now = stored();
    const expected = { cleared: { qvx_token: "", qvx_refresh_token: "" }, kept: { qvx_token: "expired.e30.x", qvx_refresh_token: "r1" }, replaced: { qvx_token: c.answer.body?.token, qvx_refresh_token: "r9" } }[c.tokens];
    assert.deepEqual(now, expected, c.name);
    assert.equal(localStorage.getItem("qvx_user"), c.user, c.name);
    assert.equal(refreshes().length, 1, c.name);
  }
});

test("without a refresh token nothing is sent", async () => {
  writeAuth({ qvx_token: "", qvx_refresh_token: "" });
  await restoreDesktopSession();
  assert.deepEqual(service.requests, []);
});
