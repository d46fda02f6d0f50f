// The desktop link page's content-security policy: it runs the bank's outside
// script, so every inline script must be admitted by its digest and nothing else
// inline may run. An edit of an inline script without its digest breaks the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";

const html = readFileSync(new URL("../../../client/public/plaid_link_window.html", import.meta.url), "utf8");

test("the link page's policy admits each of its inline scripts by digest, and no other inline script", () => {
  const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(html)?.[1];
  assert.ok(policy, "the page declares a policy");
  assert.ok(html.indexOf(policy) < html.indexOf("<script"), "the policy comes before the first script");
  const directives = Object.fromEntries(policy.split(";").map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(directives["default-src"], ["'none'"]);
  assert.deepEqual(directives["object-src"], ["'none'"]);
  assert.deepEqual(directives["base-uri"], ["'none'"]);
  const scripts = [...html.matchAll(/<script(?: [^>]*)?>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 2);
  const digests = scripts.map((s) => `'sha256-${createHash("sha256").update(s).digest("base64")}'`);
  assert.deepEqual(directives["script-src"], ["'self'", ...digests]);
});
