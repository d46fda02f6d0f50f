#!/usr/bin/env node
// The browser build's content-security policy, served through "_headers" on
// every path. Scripts run only from the site's own origin or, inline, by the
// digest of their exact text, so a script injected into a page does not run
// and cannot read the sign-in tokens kept in localStorage. The digests are
// computed from the pages at every build (scripts/assets.sh runs this file),
// so an edited inline script never meets a stale policy.
//
//   node tools/web-host/policy.js [--root DIR]   rewrites DIR/_headers when it differs
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

// What a deployment puts in place of this, in "_headers" as in "auth.html":
// the service's base URL, the one other place the pages may connect to.
export const SERVICE_PLACEHOLDER = "__PROXY_BASE_URL__";

// The text of each inline script of a page (those without a src), as the
// browser hashes it.
export function inlineScripts(html) {
  return [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)]
    .filter(([, attributes]) => !/\ssrc\s*=/i.test(` ${attributes}`))
    .map(([, , text]) => text.replace(/\r\n?/g, "\n"));
}

export const scriptDigest = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

// The policy admitting these inline scripts. WebAssembly compiles only with
// 'wasm-unsafe-eval' (the store's SQLite build); it admits no JavaScript eval.
export function contentSecurityPolicy(digests, service = SERVICE_PLACEHOLDER) {
  return [
    `script-src 'self' 'wasm-unsafe-eval' ${[...new Set(digests)].join(" ")}`.trimEnd(),
    `connect-src 'self'${service ? ` ${service}` : ""}`,
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'self'",
  ].join("; ");
}

// The digests of every inline script of the pages at the root of the front end.
export function siteDigests(root) {
  return readdirSync(root)
    .filter((name) => name.endsWith(".html"))
    .sort()
    .flatMap((name) => inlineScripts(readFileSync(join(root, name), "utf8")).map(scriptDigest));
}

// The service address as a source expression: its base URL ending in "/", so
// every path below it matches; "" when there is none.
export function serviceSource(baseUrl) {
  if (!baseUrl) return "";
  return baseUrl.endsWith("/") ? baseUrl : `${baseUrl}/`;
}

// "_headers" with its policy line for every path ("/*") set to `policy`.
export function withPolicy(headersText, policy) {
  const lines = headersText.split("\n").filter((l) => !/^\s+Content-Security-Policy:/i.test(l));
  const rule = lines.findIndex((l) => l.trim() === "/*");
  if (rule < 0) throw new Error('_headers has no rule for "/*"');
  let end = rule + 1;
  while (end < lines.length && /^\s+\S/.test(lines[end])) end++;
  lines.splice(end, 0, `  Content-Security-Policy: ${policy}`);
  return lines.join("\n");
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const at = args.indexOf("--root");
  const root = at >= 0 ? args[at + 1] : fileURLToPath(new URL("../../client/public/", import.meta.url));
  const file = join(root, "_headers");
  const before = readFileSync(file, "utf8");
  const after = withPolicy(before, contentSecurityPolicy(siteDigests(root)));
  // Written only when changed, so the catalogue is not rebuilt for nothing.
  if (after !== before) writeFileSync(file, after);
}
