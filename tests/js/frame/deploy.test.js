import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const publicFile = (name) => readFileSync(new URL(`../../../client/public/${name}`, import.meta.url), "utf8");

// The static host's reading of "_headers": a path pattern line ("*" matches any
// run of characters), indented "Name: value" lines, rules apart by blank lines.
function parseHeaders(text) {
  const rules = [];
  for (const line of text.split("\n")) {
    if (!line.trim()) continue;
    if (!/^\s/.test(line)) {
      rules.push({ pattern: line.trim(), headers: [] });
      continue;
    }
    const m = /^\s+([A-Za-z-]+):\s*(.+)$/.exec(line);
    assert.ok(m && rules.length, `header line without a rule: ${line}`);
    rules.at(-1).headers.push(`${m[1]}: ${m[2]}`);
  }
  return rules;
}

function headersFor(rules, path) {
  const glob = (p) => new RegExp(`^${p.replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*")}$`);
  return rules.filter((r) => glob(r.pattern).test(path)).flatMap((r) => r.headers);
}

test("the web host's header rules", () => {
  const rules = parseHeaders(publicFile("_headers"));
  // The policy itself is made at build from the pages (tests/js/web_host/policy.test.js).
  const policy = rules[0].headers.find((h) => h.startsWith("Content-Security-Policy: "));
  assert.ok(policy, "every path carries the content-security policy");
  const base = ["Cross-Origin-Resource-Policy: cross-origin", "X-Content-Type-Options: nosniff",
    "X-Frame-Options: SAMEORIGIN", "Referrer-Policy: strict-origin-when-cross-origin", policy];
  assert.deepEqual(headersFor(rules, "/sw.js"), [...base, "Cache-Control: no-store", "Service-Worker-Allowed: /"]);
  assert.deepEqual(headersFor(rules, "/assets/tailwind.css"), [...base, "Cache-Control: public, max-age=31536000, immutable"]);
  assert.deepEqual(headersFor(rules, "/index.html"), base);
});

test("every in-app path is answered with the host page, and crawlers are not restricted", () => {
  const rules = publicFile("_redirects").split("\n").filter((l) => l.trim()).map((l) => l.trim().split(/\s+/));
  assert.deepEqual(rules, [["/*", "/index.html", "200"]]);
  const robots = publicFile("robots.txt").split("\n").filter((l) => l.trim());
  assert.equal(robots.length, 1);
  assert.match(robots[0], /^#/);
});

test("the host page loads nothing from another host", () => {
  const html = publicFile("index.html");
  const map = JSON.parse(/<script type="importmap">([\s\S]*?)<\/script>/.exec(html)[1]).imports;
  assert.equal(Object.keys(map).length, 13);
  for (const [name, target] of Object.entries(map)) assert.match(target, /^\/[^/]/, name);
  for (const m of html.matchAll(/(?:src|href)="([^"]*)"/g)) assert.match(m[1], /^\/[^/]/, m[1]);
  assert.deepEqual(
    [...html.matchAll(/<(link|script)(?![^>]*modulepreload)[^>]*(?:href|src)="([^"]*)"/g)].map((m) => m[2]),
    ["/assets/tailwind.css", "/platform/slabwork/slabwork.css", "/assets/chart.umd.js"],
  );
});

// Every module that the entry module imports, at any depth, through static imports.
function staticImports(map, entry) {
  const resolveSpec = (spec, from) => map[spec] ?? new URL(spec, `http://host${from}`).pathname;
  const seen = new Set();
  const visit = (path) => {
    if (seen.has(path)) return;
    seen.add(path);
    const source = publicFile(path.slice(1));
    for (const m of source.matchAll(/^\s*(?:import|export)\s(?:[^;"'`]*?\sfrom\s)?["']([^"']+)["']/gm)) visit(resolveSpec(m[1], path));
  };
  visit(entry);
  return seen;
}

test("the host page preloads the whole start-up module graph, and only it", () => {
  // The modules then arrive together instead of one import level after another.
  const html = publicFile("index.html");
  const map = JSON.parse(/<script type="importmap">([\s\S]*?)<\/script>/.exec(html)[1]).imports;
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]*)">/g)].map((m) => m[1]);
  assert.equal(new Set(preloaded).size, preloaded.length, "a module preloaded twice");
  assert.deepEqual([...preloaded].sort(), [...staticImports(map, map.application)].sort());
  // Preloads fetch through the import map only when it comes first.
  assert.ok(html.indexOf("importmap") < html.indexOf("modulepreload"));
});
