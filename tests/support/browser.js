// Chromium harness for browser tests: the web host over client/public on
// loopback (with the deployment's header and redirect rules) and playwright-core on /usr/bin/chromium.
//
//   const server = await startServer();
//   await withPage(async ({ page, url, logs }) => { await page.goto(url("/__harness__/blank.html")); ... });
//   after(closeAll);
//   await openApp(page, url, "/budgets");        // a full load of an in-app path, drawn
//   await pageSql(page, "SELECT 1 AS one");       // the page's own store: dbExec / dbRun
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { startWebHost } from "../../tools/web-host/host.js";
import { contentSecurityPolicy, inlineScripts, scriptDigest, serviceSource } from "../../tools/web-host/policy.js";

export const publicRoot = fileURLToPath(new URL("../../client/public/", import.meta.url));

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const DEFAULT_IMPORTS = {
  "qvx/": "/platform/qvx/",
  "slabwork-js": "/platform/slabwork/index.js",
  "@hotwired/stimulus": "/assets/stimulus.min.js",
};

// The host page's import map, so harness pages resolve names as the app does.
function importMap() {
  const index = join(publicRoot, "index.html");
  if (existsSync(index)) {
    const m = /<script\s+type=["']importmap["'][^>]*>([\s\S]*?)<\/script>/i.exec(readFileSync(index, "utf8"));
    if (m) {
      try {
        return JSON.stringify(JSON.parse(m[1]));
      } catch {
        // fall through to the defaults
      }
    }
  }
  return JSON.stringify({ imports: DEFAULT_IMPORTS });
}

// A blank page on the app's origin that runs no boot code: tests import modules into it.
const blankPage = () => `<!doctype html>
<html><head><meta charset="utf-8"><title>harness</title>
<script type="importmap">${importMap()}</script></head>
<body><main id="main-content"></main><div id="modal"></div></body></html>`;

// The services that this file's pages talk to: servers started from now on fill
// the first into the pages and admit them all in the site's policy, as a
// deployment does its one service.
let fileServices = [];
export function admitServices(...urls) {
  fileServices = urls;
}

// routes: extra answers by exact path, { "/x": { type, body } } or a (req, res) function.
export async function startServer({ routes = {}, serviceUrl = fileServices[0] ?? "" } = {}) {
  const otherServices = fileServices.filter((u) => u !== serviceUrl);
  const body = blankPage();
  // The site's policy, admitting the harness page's own import map.
  const services = [serviceUrl, ...otherServices].filter(Boolean).map(serviceSource).join(" ");
  const policy = contentSecurityPolicy(inlineScripts(body).map(scriptDigest), services);
  const blank = { type: "text/html", body, headers: { "Content-Security-Policy": policy } };
  const handle = await startWebHost({
    root: publicRoot,
    serviceUrl,
    otherServices,
    routes: { "/__harness__/blank.html": blank, ...routes },
  });
  servers.add(handle);
  return handle;
}

const servers = new Set();
let sharedBrowser = null;

export async function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
}

async function browser() {
  sharedBrowser ??= launchBrowser();
  return sharedBrowser;
}

// Every page reports what the site's policy blocked: a page that needs more
// than the policy gives fails its test rather than losing a script quietly.
const VIOLATION = "[csp] violation:";
function reportViolations() {
  document.addEventListener("securitypolicyviolation", (e) => {
    console.error(`[csp] violation: ${e.effectiveDirective} blocked ${e.blockedURI || "inline"} at ${e.sourceFile || location.href}:${e.lineNumber}`);
  });
}

// Runs fn in a fresh browser context (fresh storage) with one page; console
// lines and page errors are collected in `logs`. Uses `server` or starts one.
// The page starts signed in (a stored `qvx_token`, which is all the browser's
// start-up gate looks at) unless `signedIn` is false. Anything that the site's
// policy blocked, in any page of the context, fails the run.
export async function withPage(fn, { server = null, context: contextOptions = {}, signedIn = true } = {}) {
  const srv = server ?? (await sharedServer());
  const context = await (await browser()).newContext(contextOptions);
  const violations = [];
  await context.addInitScript(reportViolations);
  context.on("console", (m) => {
    if (m.text().startsWith(VIOLATION) || /^Refused to .*Content Security Policy/.test(m.text())) violations.push(m.text());
  });
  if (signedIn) {
    await context.addInitScript(() => {
      if (localStorage.getItem("qvx_token") === null) localStorage.setItem("qvx_token", "test-token");
    });
  }
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => logs.push(`pageerror: ${e.message}`));
  try {
    const result = await fn({ page, context, server: srv, url: srv.url, logs });
    assert.deepEqual(violations, [], "the site's content-security policy blocked something");
    return result;
  } catch (err) {
    if (logs.length) err.message += `\n--- page console ---\n${logs.join("\n")}`;
    throw err;
  } finally {
    await context.close();
  }
}

let defaultServer = null;
async function sharedServer() {
  defaultServer ??= startServer();
  return defaultServer;
}

export async function closeAll() {
  if (sharedBrowser) {
    const b = await sharedBrowser;
    sharedBrowser = null;
    await b.close();
  }
  defaultServer = null;
  await Promise.all([...servers].map((s) => s.close()));
  servers.clear();
}

// A full page load of an in-app path, waiting until the layout and the screen are drawn.
export async function openApp(page, url, path) {
  await page.goto(url(path));
  await page.waitForSelector("#app-nav");
  await page.waitForFunction(() => !document.querySelector("#main-content")?.textContent.includes("Loading…"));
}

// Statements through the page's own store facade.
export const pageSql = (page, text, bind = []) =>
  page.evaluate(([t, b]) => import("/js/db.js").then((db) => db.dbExec(t, b)), [text, bind]);
export const pageRun = (page, text, bind = []) =>
  page.evaluate(([t, b]) => import("/js/db.js").then((db) => db.dbRun(t, b)), [text, bind]);
