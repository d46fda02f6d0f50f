// Sign-in on the real desktop app: auth.json in the data directory, the silent
// refresh at start and the gate, against the development service on loopback.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { startDesktop } from "../../support/desktop.js";
import { serviceForFile } from "../../support/dev_service.js";

let app;
const { service } = await serviceForFile();
let authFile;
const refreshes = () => service.requests.filter((r) => r.path === "/api/auth/refresh");
const readAuth = () => JSON.parse(readFileSync(authFile, "utf8"));
const path = () => app.run(() => window.location.pathname);

before(async () => {
  app = await startDesktop();
  authFile = join(app.dirs.data, "com.fernpath.app", "auth.json");
});
after(async () => {
  await app?.quit();
});

// Writes auth.json as an earlier run would have left it, then loads "/" afresh.
async function startWith(tokens, baseUrl = service.url) {
  // The page before may still be writing its tokens: let it finish, or its
  // write would land over (or beside) the file this start is given.
  await app.run(() => import("/js/auth_store_desktop.js").then((store) => store.whenWritten()));
  await app.goto("/robots.txt");
  await app.run((url) => {
    localStorage.setItem("qvx_base_url", url);
    localStorage.removeItem("qvx_user");
  }, baseUrl);
  mkdirSync(join(app.dirs.data, "com.fernpath.app"), { recursive: true });
  writeFileSync(authFile, JSON.stringify(tokens), { mode: 0o600 });
  service.reset();
  await app.goto("/");
}

test("a first start without a token lands on the sign-in page; signing in writes auth.json 0600", async () => {
  await app.waitFor(() => window.location.pathname === "/auth.html", { timeout: 60000 });
  assert.equal(existsSync(authFile), false);

  service.createUser("desk@example.com", "correct horse");
  await app.run((url) => localStorage.setItem("qvx_base_url", url), service.url);
  await app.driver.findElement(By.css("#login-email")).sendKeys("desk@example.com");
  await app.driver.findElement(By.css("#login-password")).sendKeys("correct horse");
  await app.driver.findElement(By.css("#login-form button[type=submit]")).click();
  await app.waitFor(() => window.location.pathname === "/" && document.querySelector("#app-nav"), { timeout: 60000 });

  const stored = readAuth();
  assert.deepEqual(Object.keys(stored), ["qvx_token", "qvx_refresh_token"]);
  assert.match(stored.qvx_token, /^[\w-]+\.[\w-]+\.[\w-]+$/);
  assert.ok(stored.qvx_refresh_token);
  assert.equal(statSync(authFile).mode & 0o777, 0o600);
  const user = service.user("desk@example.com");
  assert.deepEqual(JSON.parse(await app.run(() => localStorage.getItem("qvx_user"))), { id: user.id });
  assert.equal(refreshes().length, 0, "a fresh token needs no refresh at start");
});

test("an expired access token is refreshed silently at start", async () => {
  const user = service.user("desk@example.com");
  const pair = service.issueTokens(user, { ttlSeconds: -60 });
  await startWith({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token });
  await app.waitFor(() => document.querySelector("#app-nav"), { timeout: 60000 });
  assert.equal(await path(), "/");
  assert.equal(refreshes().length, 1);
  assert.equal(refreshes()[0].headers.origin, "fernpath-app://localhost");
  assert.deepEqual(JSON.parse(await app.run(() => localStorage.getItem("qvx_user"))), { id: user.id });
  // The store writes behind the boot; wait for the rotated pair to land.
  for (const end = Date.now() + 60000; Date.now() < end && readAuth().qvx_token === pair.token; ) await new Promise((r) => setTimeout(r, 100));
  const stored = readAuth();
  assert.notEqual(stored.qvx_token, pair.token);
  assert.notEqual(stored.qvx_refresh_token, pair.refresh_token);
  assert.equal(statSync(authFile).mode & 0o777, 0o600);
});

test("a refused refresh clears the tokens and lands on the sign-in page", async () => {
  await startWith({ qvx_token: "expired.e30.x", qvx_refresh_token: "never-issued" });
  await app.waitFor(() => window.location.pathname === "/auth.html", { timeout: 60000 });
  assert.equal(refreshes().length, 1);
  assert.deepEqual(readAuth(), { qvx_token: "", qvx_refresh_token: "" });
});

test("without network the tokens stay for the next start, and the page is the sign-in page", async () => {
  await startWith({ qvx_token: "expired.e30.x", qvx_refresh_token: "kept" }, "http://127.0.0.1:9");
  await app.waitFor(() => window.location.pathname === "/auth.html", { timeout: 60000 });
  assert.deepEqual(readAuth(), { qvx_token: "expired.e30.x", qvx_refresh_token: "kept" });
});

// The token file's folder made unwritable, even for root (who ignores its mode
// bits): no write of a token can land, while the file still reads.
async function withUnwritableData(fn) {
  const dir = join(app.dirs.data, "com.fernpath.app");
  const root = process.getuid() === 0;
  if (root) {
    const made = spawnSync("chattr", ["+i", dir], { encoding: "utf8" });
    assert.equal(made.status, 0, `chattr: ${made.stderr}`);
  } else chmodSync(dir, 0o500);
  try {
    await fn();
  } finally {
    if (root) spawnSync("chattr", ["-i", dir]);
    else chmodSync(dir, 0o700);
  }
}

test("a sign-in that cannot be saved says so on the sign-in page instead of coming back to it", async () => {
  writeFileSync(authFile, "{}", { mode: 0o600 });
  await app.goto("/auth.html");
  await app.run((url) => localStorage.setItem("qvx_base_url", url), service.url);
  await withUnwritableData(async () => {
    await app.driver.findElement(By.css("#login-email")).sendKeys("desk@example.com");
    await app.driver.findElement(By.css("#login-password")).sendKeys("correct horse");
    await app.driver.findElement(By.css("#login-form button[type=submit]")).click();
    const shown = await app.waitFor(() => {
      const box = document.getElementById("login-error");
      return !box.hidden && box.textContent;
    });
    assert.match(shown, /^You are signed in, but the sign-in could not be saved on this computer \(.*(Permission denied|Operation not permitted).*\)\. Make sure the app's data folder can be written to, then sign in again\.$/);
    assert.equal(await path(), "/auth.html");
    assert.equal(await app.run(() => document.querySelector("#login-form button[type=submit]").disabled), false);
  });
  assert.deepEqual(readAuth(), {});
});

test("a refreshed pair that cannot be saved is told on the screen", async () => {
  const pair = service.issueTokens(service.user("desk@example.com"), { ttlSeconds: -60 });
  await app.goto("/robots.txt");
  await app.run((url) => localStorage.setItem("qvx_base_url", url), service.url);
  writeFileSync(authFile, JSON.stringify({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token }), { mode: 0o600 });
  service.reset();
  await withUnwritableData(async () => {
    await app.goto("/");
    const notice = await app.waitFor(() => document.getElementById("app-nav") &&
      document.getElementById("token-write-problem")?.textContent);
    assert.match(notice, /Your sign-in could not be saved on this computer\./);
    assert.match(notice, /the next start will ask you to sign in again/);
    assert.equal(refreshes().length, 1);
  });
  // The file still holds the spent pair, as the notice said.
  assert.equal(readAuth().qvx_refresh_token, pair.refresh_token);
});

test("a return address that would copy categories or open a bank link ends on its screen, waiting for the user's click", async () => {
  const user = service.createUser("desk-return@example.com", "correct horse");
  const pair = service.issueTokens(user, { ttlSeconds: 3600 });
  await startWith({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token });
  await app.waitFor(() => document.querySelector("#app-nav") && document.querySelector("#main-content h1"), { timeout: 60000 });
  const sql = (text) => app.run((t) => import("/js/db.js").then((db) => db.dbExec(t, [])), text);
  const tables = async () => {
    const out = {};
    for (const t of ["budgets", "budget_categories", "plaid_items"]) out[t] = (await sql(`SELECT COUNT(*) AS n FROM ${t}`))[0].n;
    return out;
  };
  await sql("INSERT INTO category_groups (name, position) VALUES ('Bills', 0)");
  await sql("INSERT INTO budgets (user_id, month, total_income) VALUES (1, '2026-12-01', 0)");
  await sql("INSERT INTO budget_categories (budget_id, category_group_id, name, planned_amount) SELECT b.id, g.id, 'Rent', 5000 FROM budgets b, category_groups g WHERE b.month = '2026-12-01' AND g.name = 'Bills'");
  const before = await tables();

  const returns = [
    ["/budget_categories/copy_from?month=2027-01&from_month=2026-12", "copy-from-btn"],
    ["/banks/link", "plaid-link-btn"],
  ];
  for (const [back, button] of returns) {
    await app.goto(`/auth.html?return=${encodeURIComponent(back)}`);
    await app.waitFor(() => document.querySelector("#login-form"));
    service.reset();
    await app.driver.findElement(By.css("#login-email")).sendKeys("desk-return@example.com");
    await app.driver.findElement(By.css("#login-password")).sendKeys("correct horse");
    await app.driver.findElement(By.css("#login-form button[type=submit]")).click();
    await app.waitFor((b, id) => location.pathname + location.search === b && document.getElementById(id), { timeout: 60000 }, back, button);
    assert.deepEqual(service.requests.map((r) => r.path), ["/api/auth/login"], `${back}: no call beyond the sign-in`);
    assert.deepEqual(await app.windows(), ["main"], `${back}: no link window`);
    assert.deepEqual(await tables(), before, `${back}: nothing written`);
  }
});
