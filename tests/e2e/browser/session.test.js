// A lapsed session and a second tab in headless Chromium: the browser build keeps
// no refresh token, so a lapsed access token ends in the sign-in page, which says
// so and leads back; a second tab cannot open the store and says why.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { admitServices, closeAll, withPage } from "../../support/browser.js";
import { serviceForFile } from "../../support/dev_service.js";

const EMAIL = "lapsed@example.com";
const { service, user } = await serviceForFile({ email: EMAIL, balanceCents: 100000 });
admitServices(service.url);
after(closeAll);

test("a lapsed token sends an action to the sign-in page, which says so and leads back after signing in", async () => {
  await withPage(async ({ page, context, url }) => {
    const { token } = service.issueTokens(user, { ttlSeconds: -60 });
    await context.addInitScript(([t, base]) => {
      if (localStorage.getItem("qvx_token") === null) localStorage.setItem("qvx_token", t);
      localStorage.setItem("qvx_base_url", base);
    }, [token, service.url]);
    await page.goto(url("/accounts"));
    await page.waitForSelector("#app-nav");
    await page.evaluate(() => import("/js/db.js").then((db) => db.dbRun(
      "INSERT INTO plaid_items (user_id, institution_name, proxy_external_id) VALUES (1, 'Bank', 'item-1')")));
    await page.evaluate(() => import("/js/router.js").then((r) => r.navigate("/accounts?from=sync")));

    await page.getByRole("button", { name: "Sync All" }).click();
    const cost = page.locator("[data-capability-confirm]");
    await cost.getByRole("button", { name: "Confirm", exact: true }).click();
    await page.waitForURL((u) => u.pathname === "/auth.html");
    const here = new URL(page.url());
    assert.equal(here.searchParams.get("expired"), "1");
    assert.equal(here.searchParams.get("return"), "/accounts?from=sync");
    const notice = page.locator("#session-expired");
    await notice.waitFor();
    assert.match(await notice.innerText(), /session has expired/i);

    await page.fill("#login-email", EMAIL);
    await page.fill("#login-password", "correct horse");
    await page.click("#login-form button[type=submit]");
    await page.waitForURL(url("/accounts?from=sync"));
    // The layout comes first; the accounts screen draws after its queries.
    await page.waitForSelector("#app-nav");
    await page.waitForFunction(() => !document.querySelector("#main-content").textContent.includes("Loading…"));
    assert.equal(await page.getByRole("button", { name: "Sync All" }).count(), 1);
  }, { signedIn: false });
});

test("the sign-in page leads only to this app's own pages", async () => {
  await withPage(async ({ page, url }) => {
    // What a forged address may carry, and where signing in then goes.
    const cases = [
      ["/budgets/2024-05?x=1#top", "/budgets/2024-05?x=1#top"],
      ["https://evil.example/", "/"],
      ["//evil.example/path", "/"],
      ["/\\evil.example", "/"],
      ["javascript:alert(1)", "/"],
      ["\t//evil.example", "/"],
      ["/auth.html?return=/x", "/"],
      ["", "/"],
    ];
    await page.goto(url("/auth.html"));
    const got = await page.evaluate((list) => import("/js/sign_in_address.js").then(({ safeReturnPath }) =>
      list.map(([value]) => safeReturnPath(value) ?? "/")), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
    assert.equal(await page.locator("#session-expired").isVisible(), false, "no word of expiry unless it lapsed");
  }, { signedIn: false });
});

test("a second tab says at once that the app is open elsewhere, and opens it once the first has closed", async () => {
  await withPage(async ({ context, page: first, url }) => {
    await first.goto(url("/"));
    await first.waitForSelector("#app-nav");
    await first.evaluate(() => import("/js/db.js").then((db) => db.dbRun(
      "INSERT INTO category_groups (name, position) VALUES ('Kept', 0)")));

    const second = await context.newPage();
    const storeLines = [];
    second.on("console", (m) => { if (/sahpool|removeVfs/i.test(m.text())) storeLines.push(m.text()); });
    const retry = second.getByRole("button", { name: "Try Again" });
    // A first load, then Try Again while the first tab still has the store.
    for (const load of [() => second.goto(url("/")), () => Promise.all([second.waitForEvent("load"), retry.click()])]) {
      await load();
      await retry.waitFor({ timeout: 30000 });
      assert.match(await second.locator("body").innerText(), /Fern Path is open in another tab/i);
      assert.doesNotMatch(await second.locator("body").innerText(), /DB init failed|createSyncAccessHandle/);
      // Found held before the database's worker started, so before any try at its files
      // (whose retries took seconds).
      assert.equal(second.workers().length, 0);
      assert.deepEqual(storeLines, []);
    }

    await first.close();
    await retry.click();
    await second.waitForSelector("#app-nav", { timeout: 30000 });
    const rows = await second.evaluate(() => import("/js/db.js").then((db) => db.dbExec("SELECT name FROM category_groups")));
    assert.deepEqual(rows, [{ name: "Kept" }]);
  });
});
