// Bank linking in the real desktop app against the development service: the
// second window "plaid-link" and its "plaid-link-result" event, the hand-off to
// the default browser for a bank with OAuth, and the deep link that brings the
// result back through a second launch.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { startDesktop } from "../../support/desktop.js";
import { startDevService } from "../../../tools/dev-service/service.js";

const BIN = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");

let app;
let service;
let user;
let token;

before(async () => {
  service = await startDevService();
  user = service.createUser("desk-bank@example.com", "correct horse", { balanceCents: 100000 });
  app = await startDesktop();
  const pair = service.issueTokens(user, { ttlSeconds: 3600 });
  token = pair.token;
  await app.goto("/robots.txt");
  await app.run((url) => localStorage.setItem("qvx_base_url", url), service.url);
  mkdirSync(join(app.dirs.data, "com.fernpath.app"), { recursive: true });
  writeFileSync(join(app.dirs.data, "com.fernpath.app", "auth.json"), JSON.stringify({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token }), { mode: 0o600 });
  await app.goto("/accounts");
  await app.waitFor(() => document.querySelector("#app-nav") && document.querySelector("#main-content h1"), { timeout: 20000 });
});
after(async () => {
  await app?.quit();
  await service?.close();
});

const go = (path) => app.run(async (p) => { (await import("/js/router.js")).navigate(p); return true; }, path);
const query = (text) => app.run(async (t) => (await import("/js/db.js")).dbExec(t, []), text);
const pendingFlow = () => app.run(() => localStorage.getItem("plaid_link_flow"));
const click = async (text) => app.driver.findElement(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`)).click();

async function waitForWindows(expected, timeout = 15000) {
  const end = Date.now() + timeout;
  let labels;
  while (Date.now() < end) {
    labels = (await app.windows()).sort();
    if (JSON.stringify(labels) === JSON.stringify([...expected].sort())) return;
    await sleep(200);
  }
  throw new Error(`windows ${JSON.stringify(labels)}, expected ${JSON.stringify(expected)}`);
}

// Another launch of the program with the running app's environment, as the desktop would start it.
function launch(args) {
  const env = {};
  for (const entry of readFileSync(`/proc/${app.appPid()}/environ`, "utf8").split("\0")) {
    const at = entry.indexOf("=");
    if (at > 0) env[entry.slice(0, at)] = entry.slice(at + 1);
  }
  delete env.FERN_PATH_AUTOMATION;
  return new Promise((ok, fail) => {
    const child = spawn(BIN, args, { env, stdio: "ignore" });
    const timer = setTimeout(() => { child.kill("SIGKILL"); fail(new Error("second launch did not end")); }, 20000);
    child.on("error", fail);
    child.on("exit", (code) => { clearTimeout(timer); ok(code); });
  });
}

test("the link window returns its result as an event; the main window stores it", async () => {
  await go("/banks/link");
  await waitForWindows(["main", "plaid-link"]);
  const flow = await app.waitFor(() => localStorage.getItem("plaid_link_flow"));
  assert.match(flow, /^[0-9a-f]{32}$/);

  await app.switchTo("plaid-link");
  assert.equal(await app.run(() => document.title), "Connect a Bank — Fern Path");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 15000 });
  assert.equal(await app.run(() => [location.hash, sessionStorage.getItem("plaid_link_flow")].join("|")), `|${flow}`);
  await click("Fern Demo Bank");
  await click("Connect Fern Demo Bank");

  await waitForWindows(["main"]);
  await app.switchTo("main");
  await app.waitFor(() => location.pathname === "/accounts" && document.querySelector("[data-disconnect-item]"), { timeout: 15000 });
  assert.deepEqual(await query("SELECT institution_name FROM plaid_items"), [{ institution_name: "Fern Demo Bank" }]);
  assert.equal((await query("SELECT id FROM accounts")).length, 2);
  const session = service.requests.find((r) => r.body?.capability === "link_session");
  assert.equal(session.body.payload.redirect_uri, "http://127.0.0.1:47629/plaid_link_window.html");
  assert.equal(session.headers.authorization, `Bearer ${token}`);
});

test("a second start while the link window is open shows the failure; the first window's result still counts", async () => {
  await go("/banks/link");
  await waitForWindows(["main", "plaid-link"]);
  const first = await app.waitFor(() => localStorage.getItem("plaid_link_flow"));
  await go("/accounts");
  await go("/banks/link");
  const text = await app.waitFor(() => document.querySelector("#plaid-status [role=alert]")?.textContent, { timeout: 15000 });
  assert.match(text, /^Could not open bank connection window: /);
  assert.equal(await pendingFlow(), first);
  await go("/");

  await app.switchTo("plaid-link");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 15000 });
  await app.driver.findElement(By.css("[data-link-exit]")).click();
  await waitForWindows(["main"]);
  await app.switchTo("main");
  // An exit while the user is elsewhere than /banks/link leaves them there.
  await sleep(500);
  assert.equal(await app.run(() => location.pathname), "/");
});

test("a bank with OAuth goes on in the default browser and comes back by deep link, stored once", async () => {
  service.reset();
  await go("/banks/link");
  await waitForWindows(["main", "plaid-link"]);
  const flow = await app.waitFor(() => localStorage.getItem("plaid_link_flow"));
  await app.switchTo("plaid-link");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 15000 });
  await click("Fern Demo OAuth Bank");
  await waitForWindows(["main"]);
  await app.switchTo("main");

  const opened = await (async () => {
    for (let i = 0; i < 50; i++) {
      const urls = app.openedUrls();
      if (urls.length) return urls;
      await sleep(200);
    }
    return [];
  })();
  assert.equal(opened.length, 1);
  const handOff = new URL(opened[0]);
  assert.equal(handOff.origin + handOff.pathname, "http://127.0.0.1:47629/plaid_link_window.html");
  const fragment = new URLSearchParams(handOff.hash.slice(1));
  assert.deepEqual([...fragment.keys()], ["token", "proxy_base", "access_token", "flow"]);
  assert.match(fragment.get("token"), /^link-dev-/);
  assert.equal(fragment.get("proxy_base"), service.url);
  assert.equal(fragment.get("access_token"), token);
  assert.equal(fragment.get("flow"), flow);
  assert.equal(await app.run(() => document.getElementById("plaid-status-text")?.textContent), "Opening bank connection…");

  // The browser page finishes the link (as the Chromium test shows) and opens the deep link.
  const { external_id } = await (await fetch(`${service.url}/api/capability`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({ capability: "exchange_token", payload: { public_token: "public-dev-x", institution_name: "Fern Démo OAuth" } }),
  })).json();
  const accounts = [{ plaid_account_id: `${external_id}-chk`, name: "Compte Chèque", account_type: "depository", subtype: "checking", mask: "7777", current_balance: 1, available_balance: 1 }];
  const data = Buffer.from(JSON.stringify({ external_id, institution_name: "Fern Démo OAuth", accounts })).toString("base64url");
  const deepLink = `fernpath://plaid-link-success?data=${data}&flow=${flow}`;
  assert.equal(await launch([deepLink]), 0);

  await app.waitFor(() => location.pathname === "/accounts" && document.body.textContent.includes("Fern Démo OAuth"), { timeout: 15000 });
  assert.equal(await pendingFlow(), null);
  assert.deepEqual(await query("SELECT name FROM accounts WHERE mask = '7777'"), [{ name: "Compte Chèque" }]);

  // The shell keeps that link as the latest; the next page load reads it again and refuses it.
  await app.goto("/accounts");
  await app.waitFor(() => document.querySelector("[data-disconnect-item]"), { timeout: 20000 });
  await sleep(500);
  assert.equal((await query("SELECT id FROM plaid_items WHERE institution_name = 'Fern Démo OAuth'")).length, 1);
});

test("with a lapsed access token and a good refresh token, Sync confirms and runs without the sign-in page", async () => {
  const lapsed = service.issueTokens(user, { ttlSeconds: -60 });
  await app.run(async (pair) => {
    const { authStoreDesktop } = await import("/js/auth_store_desktop.js");
    authStoreDesktop.setItem("qvx_token", pair.token);
    await authStoreDesktop.setItem("qvx_refresh_token", pair.refresh_token);
  }, lapsed);
  service.reset();
  await go("/accounts");
  await app.waitFor(() => document.querySelector("[data-action='click->plaid-sync#sync']"));
  await click("Sync All");
  await app.waitFor(() => document.querySelector("[data-capability-confirm]"));
  assert.match(await app.run(() => document.querySelector("[data-capability-confirm]").textContent), /2 linked banks/);
  // A mark that the full page load at the end of the sync clears.
  await app.run(() => { window.beforeSync = true; document.querySelector("[data-confirm-action=confirm]").click(); return true; });

  await app.waitFor(() => !window.beforeSync && location.pathname === "/accounts" && document.querySelector("[data-disconnect-item]"), { timeout: 20000 });
  const seen = service.requests.map((r) => r.body?.capability ?? r.path.split("?")[0]);
  assert.equal(seen.filter((p) => p === "/api/auth/refresh").length, 1, JSON.stringify(seen));
  assert.equal(seen.filter((p) => p === "sync_transactions").length, 3, "one refused, then one for each bank");
  assert.ok((await query("SELECT COUNT(*) AS n FROM transactions"))[0].n > 0);
  const stored = await app.run(async () => (await import("/js/auth_store_desktop.js")).authStoreDesktop.getItem("qvx_token"));
  assert.ok(stored && stored !== lapsed.token);
});
