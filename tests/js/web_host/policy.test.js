// The browser build's content-security policy as the web host serves it over
// HTTP: on every page, file and in-app path, admitting exactly the inline
// scripts of the pages as they are served now, and the one service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { serviceUrlProblem, startWebHost } from "../../../tools/web-host/host.js";
import { inlineScripts, scriptDigest } from "../../../tools/web-host/policy.js";

const root = fileURLToPath(new URL("../../../client/public/", import.meta.url));
const pages = readdirSync(root).filter((n) => n.endsWith(".html")).map((n) => `/${n}`);
// Besides the pages: in-app paths answered with the host page, the service
// worker, the store's worker and a path that names nothing.
const others = ["/", "/accounts", "/budgets/2026-03", "/auth", "/sw.js", "/sqlite/sqlite3-worker1.mjs", "/no/such.js"];

const directives = (policy) =>
  Object.fromEntries(policy.split(";").map((d) => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values]));

async function servedPolicies(t, serviceUrl) {
  const host = await startWebHost({ root, serviceUrl });
  t.after(() => host.close());
  const served = {};
  for (const path of [...pages, ...others]) {
    const answer = await fetch(host.url(path));
    served[path] = { policy: answer.headers.get("content-security-policy"), body: await answer.text() };
  }
  return served;
}

test("every path is served with the policy, which admits each page's inline scripts as served and nothing else inline", async (t) => {
  const served = await servedPolicies(t, "https://service.example/proxy");
  const digests = new Set(pages.flatMap((p) => inlineScripts(served[p].body).map(scriptDigest)));
  assert.ok(digests.size >= pages.length, "each page has inline scripts");
  assert.ok(served["/auth.html"].body.includes('"https://service.example/proxy"'), "the sign-in page names the service");
  for (const [path, { policy }] of Object.entries(served)) {
    assert.ok(policy, `${path} carries a policy`);
    const d = directives(policy);
    assert.deepEqual(d["script-src"].slice(0, 2), ["'self'", "'wasm-unsafe-eval'"], path);
    assert.deepEqual(new Set(d["script-src"].slice(2)), digests, `${path}: the digests of the pages' inline scripts, no stale one`);
    assert.deepEqual(d["connect-src"], ["'self'", "https://service.example/proxy/"], path);
    assert.deepEqual(d["object-src"], ["'none'"], path);
    assert.deepEqual(d["base-uri"], ["'none'"], path);
    assert.deepEqual(d["frame-ancestors"], ["'self'"], path);
    assert.equal(d["default-src"], undefined, path);
  }
});

test("without a service address the policy admits connections to the site alone, and no placeholder is served", async (t) => {
  const served = await servedPolicies(t, "");
  for (const [path, { policy }] of Object.entries(served)) {
    assert.deepEqual(directives(policy)["connect-src"], ["'self'"], path);
    assert.doesNotMatch(policy, /__/, path);
  }
});

test("a service address goes into a header and a page only when it is a plain https or loopback address", async () => {
  const cases = [
    ["https://service.example", null],
    ["https://service.example/base/v1", null],
    ["http://127.0.0.1:47631", null],
    ["http://[::1]:47631", null],
    ["http://service.example", "it must be https (plain http only on loopback)"],
    ["https://service.example/; script-src *", "it is not a plain http(s) address"],
    ["https://service.example/\"><script>", "it is not a plain http(s) address"],
    ["https://service.example\r\nSet-Cookie: a=b", "it is not a plain http(s) address"],
    ["javascript:alert(1)", "it is not a plain http(s) address"],
    ["http://:::", "it is not a plain http(s) address"],
  ];
  for (const [url, problem] of cases) assert.equal(serviceUrlProblem(url), problem, url);
  await assert.rejects(startWebHost({ root, serviceUrl: "https://x.example/;script-src *" }), /not a plain/);
});
