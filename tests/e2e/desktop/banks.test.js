// Bank linking in the real desktop app against the development service: the
// second window "plaid-link" (its few grants and its content policy) and its
// "plaid-link-result" event, the hand-off to the default browser (real
// Chromium on the app's loopback server) for a bank with OAuth, and the deep
// link that brings the result back through a second launch.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { launchBrowser } from "../../support/browser.js";
import { signInAtService, startDesktop } from "../../support/desktop.js";
import { serviceForFile } from "../../support/dev_service.js";
import { holdPort, leaksIn } from "../../support/link_leaks.js";

const BIN = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");

let app;
const { service, user } = await serviceForFile({ email: "desk-bank@example.com", balanceCents: 100000 });
let token;

before(async () => {
  app = await startDesktop();
  ({ token } = await signInAtService(app, service, user, "/accounts"));
});
after(async () => {
  await app?.quit();
});

const go = (path) => app.run(async (p) => { (await import("/js/router.js")).navigate(p); return true; }, path);
const query = (text) => app.run(async (t) => (await import("/js/db.js")).dbExec(t, []), text);
const pendingFlow = () => app.run(() => localStorage.getItem("plaid_link_flow"));
const click = async (text) => app.driver.findElement(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`)).click();
// The bank-link screen reached by address waits for its "Link" button, whose press opens the link window.
async function startLink() {
  await go("/banks/link");
  await app.waitFor(() => document.getElementById("plaid-link-btn"));
  await click("Link");
}

async function waitForWindows(expected, timeout = 60000) {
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
  await startLink();
  await waitForWindows(["main", "plaid-link"]);
  const flow = await app.waitFor(() => localStorage.getItem("plaid_link_flow"));
  assert.match(flow, /^[0-9a-f]{32}$/);

  await app.switchTo("plaid-link");
  assert.equal(await app.run(() => document.title), "Connect a Bank — Fern Path");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 60000 });
  assert.equal(await app.run(() => [location.hash, sessionStorage.getItem("plaid_link_flow")].join("|")), `|${flow}`);

  // The bank's script runs here: it may not reach the database or the files,
  // nor load or send anything beyond the app's own files and the service.
  const authFile = join(app.dirs.data, "com.fernpath.app", "auth.json");
  const tried = await app.run(async (file) => {
    const { invoke } = await import("/js/vendor/shell-bindings.js");
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective.split(" ")[0]));
    const calls = [
      ["plugin:sql|load", { db: "sqlite:fern-path.db" }],
      ["plugin:sql|select", { db: "sqlite:fern-path.db", query: "SELECT 1", values: [] }],
      ["plugin:fs|read_file", { path: file }],
      ["plugin:fs|write_file", { path: file }],
      ["plugin:path|resolve_directory", { directory: 14 }],
    ];
    const answers = [];
    for (const [cmd, args] of calls) answers.push(await invoke(cmd, args).then(() => "ran", (e) => String(e)));
    await fetch("http://localhost:9/collect").catch(() => {});
    const script = document.createElement("script");
    script.src = "https://scripts.example/x.js";
    document.head.append(script);
    // Each refusal is reported by an event of its own, some time later: wait for both.
    for (const end = Date.now() + 20000; new Set(violations).size < 2 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
    return { answers, violations: [...new Set(violations)].sort() };
  }, authFile);
  assert.deepEqual(tried.answers, [
    "Command plugin:sql|load not allowed by ACL",
    "Command plugin:sql|select not allowed by ACL",
    "Command plugin:fs|read_file not allowed by ACL",
    "Command plugin:fs|write_file not allowed by ACL",
    "Command plugin:path|resolve_directory not allowed by ACL",
  ]);
  assert.deepEqual(tried.violations.map((d) => d.replace(/-elem$/, "")), ["connect-src", "script-src"]);

  await click("Fern Demo Bank");
  await click("Connect Fern Demo Bank");

  await waitForWindows(["main"]);
  await app.switchTo("main");
  await app.waitFor(() => location.pathname === "/accounts" && document.querySelector("[data-disconnect-item]"), { timeout: 60000 });
  assert.deepEqual(await query("SELECT institution_name FROM plaid_items"), [{ institution_name: "Fern Demo Bank" }]);
  assert.equal((await query("SELECT id FROM accounts")).length, 2);
  const session = service.requests.find((r) => r.body?.capability === "link_session");
  assert.equal(session.body.payload.redirect_uri, "http://127.0.0.1:47629/plaid_link_window.html");
  assert.equal(session.headers.authorization, `Bearer ${token}`);
});

test("a second start while the link window is open shows the failure; the first window's result still counts", async () => {
  await startLink();
  await waitForWindows(["main", "plaid-link"]);
  const first = await app.waitFor(() => localStorage.getItem("plaid_link_flow"));
  await go("/accounts");
  await startLink();
  const text = await app.waitFor(() => document.querySelector("#plaid-status [role=alert]")?.textContent, { timeout: 60000 });
  assert.match(text, /^Could not open bank connection window: /);
  assert.equal(await pendingFlow(), first);
  await go("/");
  await app.run(() =>
    import("/js/vendor/shell-bindings.js").then(async ({ listen }) => {
      window.__later = 0;
      await listen("plaid-link-later", () => (window.__later += 1));
    }),
  );

  await app.switchTo("plaid-link");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 60000 });
  await app.driver.findElement(By.css("[data-link-exit]")).click();
  await waitForWindows(["main"]);
  await app.switchTo("main");
  // A page gets its events in the order they were sent: once this later one is
  // here, the link window's result has been handled.
  await app.run(() => import("/js/vendor/shell-bindings.js").then(({ emit }) => emit("plaid-link-later")));
  await app.waitFor(() => window.__later);
  // An exit while the user is elsewhere than /banks/link leaves them there.
  assert.equal(await app.run(() => location.pathname), "/");
});

// The arguments and environment of every process of this test (its children
// and theirs) and of the app's desktop (whose environment names the app's home),
// as often as they can be read, until stopped. Other processes on the machine
// are none of this test's business.
function sweepProcesses(marker) {
  const seen = new Set();
  const read = (pid, part) => {
    try {
      return readFileSync(`/proc/${pid}/${part}`, "utf8");
    } catch {
      return null; // gone
    }
  };
  const look = () => {
    const parent = new Map();
    const pids = readdirSync("/proc").filter((p) => /^\d+$/.test(p));
    for (const pid of pids) {
      const stat = read(pid, "stat");
      if (stat) parent.set(pid, stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    }
    const ours = (pid) => {
      for (let p = pid, hops = 0; p && p !== "0" && hops < 64; p = parent.get(p), hops++) if (p === String(process.pid)) return true;
      return false;
    };
    for (const pid of pids) {
      const environ = read(pid, "environ");
      if (environ === null || !(ours(pid) || environ.includes(marker))) continue;
      const cmdline = read(pid, "cmdline");
      for (const text of [cmdline, environ]) if (text) seen.add(text.split("\0").join(" "));
    }
  };
  const timer = setInterval(look, 40);
  look();
  return () => {
    clearInterval(timer);
    look();
    return [...seen];
  };
}

test("a bank with OAuth goes on in the default browser and comes back by deep link, stored once", async () => {
  service.reset();
  const sweep = sweepProcesses(app.dirs.root);
  await startLink();
  await waitForWindows(["main", "plaid-link"]);
  const flow = await app.waitFor(() => localStorage.getItem("plaid_link_flow"));
  await app.switchTo("plaid-link");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 60000 });
  await click("Fern Demo OAuth Bank");
  await waitForWindows(["main"]);
  await app.switchTo("main");

  const opened = await (async () => {
    for (const end = Date.now() + 60000; Date.now() < end; ) {
      const urls = app.openedUrls();
      if (urls.length) return urls;
      await sleep(200);
    }
    return [];
  })();
  assert.equal(opened.length, 1);
  // The address goes on the browser's command line, which every account can
  // read: a one-time code alone, neither the sign-in nor the link token nor the flow.
  const handOff = new URL(opened[0]);
  assert.equal(handOff.origin + handOff.pathname, "http://127.0.0.1:47629/plaid_link_window.html");
  const fragment = new URLSearchParams(handOff.hash.slice(1));
  assert.deepEqual([...fragment.keys()], ["code"]);
  assert.match(fragment.get("code"), /^[0-9a-f]{32}$/);
  for (const secret of [token, flow, "link-dev-"]) assert.ok(!opened[0].includes(secret) && !opened[0].includes(encodeURIComponent(secret)), secret);
  assert.equal(await app.run(() => document.getElementById("plaid-status-text")?.textContent), "Opening bank connection…");

  // The default browser: the page from the app's loopback server swaps the code
  // for the token, finishes the link after the bank's return and opens the deep link.
  const browser = await launchBrowser();
  let deepLink;
  try {
    const page = await (await browser.newContext()).newPage();
    await page.addInitScript(() => {
      navigation.addEventListener("navigate", (e) => {
        if (!e.destination.url.startsWith("fernpath:")) return;
        sessionStorage.setItem("__deep_link", e.destination.url);
        e.preventDefault();
      });
    });
    await page.goto(opened[0]);
    await page.getByRole("button", { name: "Fern Demo OAuth Bank" }).click();
    await page.waitForURL((u) => u.searchParams.has("oauth_state_id"));
    await page.getByRole("button", { name: "Continue" }).click();
    deepLink = await page.waitForFunction(() => sessionStorage.getItem("__deep_link"), null, { timeout: 60000 }).then((h) => h.jsonValue());
    // The browser makes no service call and never holds the sign-in.
    const kept = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
    assert.ok(!kept.includes(token), kept);
  } finally {
    await browser.close();
  }
  const calls = service.requests.filter((r) => r.path === "/api/capability").map((r) => [r.body?.capability, r.headers.authorization]);
  assert.deepEqual(calls.filter(([c]) => c !== "link_session"), []);
  // The code was good once.
  const again = await fetch("http://127.0.0.1:47629/hand-off", { method: "POST", body: fragment.get("code") });
  assert.equal(again.status, 403);
  assert.equal(await again.text(), "Unknown or expired code");

  // The deep link stands on the second launch's command line: one-time values only.
  assert.match(deepLink, /^fernpath:\/\/plaid-link-success\?result=[0-9a-f]{32}&flow=[0-9a-f]{32}$/);
  assert.equal(new URL(deepLink).searchParams.get("flow"), flow);
  assert.equal(await launch([deepLink]), 0);

  await app.waitFor(() => location.pathname === "/accounts" && document.body.textContent.includes("Fern Demo OAuth Bank"), { timeout: 60000 });
  assert.equal(await pendingFlow(), null);
  const oauthAccounts = "SELECT a.name FROM accounts a JOIN plaid_items p ON p.id = a.plaid_item_id WHERE p.institution_name = 'Fern Demo OAuth Bank' ORDER BY a.name";
  assert.deepEqual(await query(oauthAccounts), [{ name: "Everyday Checking" }, { name: "Savings" }]);
  // The main window finished the link with the sign-in it holds.
  const finishing = service.requests.filter((r) => r.path === "/api/capability").map((r) => [r.body?.capability, r.headers.authorization]);
  assert.deepEqual(finishing.filter(([c]) => c !== "link_session"), [["exchange_token", `Bearer ${token}`], ["get_accounts", `Bearer ${token}`]]);

  // No process that the link started or caused (the opener, the browser, the
  // second launch) carried the user's banks in its arguments or environment.
  const [{ item }] = await query("SELECT proxy_external_id AS item FROM plaid_items WHERE institution_name = 'Fern Demo OAuth Bank'");
  const texts = [...sweep(), ...opened, deepLink];
  assert.ok(texts.some((t) => t.includes(BIN)), "the sweep saw the app");
  assert.deepEqual(leaksIn(texts, { item }), []);

  // The shell keeps that link as the latest; the next page load reads it again
  // and refuses it: it stores nothing, not even the same rows again.
  const oauthRows = () =>
    query("SELECT p.*, a.id AS account, a.updated_at AS account_updated FROM plaid_items p JOIN accounts a ON a.plaid_item_id = p.id WHERE p.institution_name = 'Fern Demo OAuth Bank' ORDER BY a.id");
  const rows = await oauthRows();
  await app.goto("/accounts");
  await app.waitFor(() => document.querySelector("[data-disconnect-item]"), { timeout: 60000 });
  // The receiver listens for links only once it has dealt with the latest: a
  // link it is seen to turn away after the load means that one was done with.
  await app.run(() => {
    const warn = console.warn.bind(console);
    window.__warned = [];
    console.warn = (...args) => {
      window.__warned.push(args.map(String).join(" "));
      warn(...args);
    };
  });
  await app.waitFor(async () => {
    const { emit } = await import("/js/vendor/shell-bindings.js");
    await emit("deep-link://new-url", ["fernpath://after-reload"]);
    return window.__warned.some((w) => w.includes("after-reload"));
  }, { timeout: 60000, interval: 200 });
  assert.deepEqual(await oauthRows(), rows);
  assert.equal((await query("SELECT id FROM plaid_items WHERE institution_name = 'Fern Demo OAuth Bank'")).length, 1);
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

  await app.waitFor(() => !window.beforeSync && location.pathname === "/accounts" && document.querySelector("[data-disconnect-item]"), { timeout: 60000 });
  const seen = service.requests.map((r) => r.body?.capability ?? r.path.split("?")[0]);
  assert.equal(seen.filter((p) => p === "/api/auth/refresh").length, 1, JSON.stringify(seen));
  assert.equal(seen.filter((p) => p === "sync_transactions").length, 3, "one refused, then one for each bank");
  assert.ok((await query("SELECT COUNT(*) AS n FROM transactions"))[0].n > 0);
  const stored = await app.run(async () => (await import("/js/auth_store_desktop.js")).authStoreDesktop.getItem("qvx_token"));
  assert.ok(stored && stored !== lapsed.token);
});

// Last: it closes the app. The user is at the bank when the app closes, and
// another account takes the freed port: the bank's return lands on its page, in
// the same tab, and finds no sign-in, link token or flow there.
test("when the app closes while the user is at the bank, whoever takes the port finds no token in the tab", async () => {
  await startLink();
  await waitForWindows(["main", "plaid-link"]);
  const flow = await app.waitFor(() => localStorage.getItem("plaid_link_flow"));
  await app.switchTo("plaid-link");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 60000 });
  const before = app.openedUrls().length;
  await click("Fern Demo OAuth Bank");
  await waitForWindows(["main"]);
  const handOff = await (async () => {
    for (const end = Date.now() + 60000; Date.now() < end; await sleep(200)) {
      const urls = app.openedUrls();
      if (urls.length > before) return urls.at(-1);
    }
    throw new Error("the link was not handed to the browser");
  })();

  const browser = await launchBrowser();
  let impostor;
  try {
    const page = await (await browser.newContext()).newPage();
    // The trip to the bank: its address is kept, and the tab goes there only
    // once the app has gone and the other account holds the port.
    await page.addInitScript(() => {
      navigation.addEventListener("navigate", (e) => {
        if (!new URL(e.destination.url).searchParams.has("oauth_state_id") || sessionStorage.getItem("__bank_return")) return;
        sessionStorage.setItem("__bank_return", e.destination.url);
        e.preventDefault();
      });
    });
    await page.goto(handOff);
    await page.getByRole("button", { name: "Fern Demo OAuth Bank" }).click();
    const bankReturn = await page.waitForFunction(() => sessionStorage.getItem("__bank_return"), null, { timeout: 60000 }).then((h) => h.jsonValue());

    await app.quit();
    impostor = await holdPort(47629);
    await page.goto(bankReturn);
    const found = JSON.parse(await page.waitForFunction(() => document.getElementById("found")?.textContent, null, { timeout: 60000 }).then((h) => h.jsonValue()));
    assert.ok(found.pageOf === impostor.uid, JSON.stringify(found));
    const text = JSON.stringify(found.storage);
    for (const secret of [token, flow, "link-dev-"]) assert.ok(!text.includes(secret), `${secret} in ${text}`);
    assert.deepEqual(Object.keys(found.storage.local), []);
  } finally {
    await browser.close();
    await impostor?.close();
  }
});
