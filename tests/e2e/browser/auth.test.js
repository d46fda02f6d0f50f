// The sign-in page and the start-up gate in headless Chromium, against the
// development service on loopback.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import { closeAll, startServer, withPage } from "../../support/browser.js";
import { serviceForFile } from "../../support/dev_service.js";

const { service } = await serviceForFile({ email: "ada@example.com" });
let server; // serves auth.html with the deployment placeholder filled in
let plain; // serves the built-in copy, placeholder untouched
before(async () => {
  server = await startServer({ serviceUrl: service.url });
  plain = await startServer();
});
after(closeAll);
beforeEach(() => service.reset());

const posted = (path) => service.requests.filter((r) => r.path === path);
const storage = (page) => page.evaluate(() => ({ ...localStorage }));
const visible = (page, selector) => page.locator(selector).isVisible();

async function openAuth(page, srv = server) {
  await page.goto(srv.url("/auth.html"));
  await page.waitForFunction(() => document.querySelector("#login-form") && window.localStorage !== undefined);
  // the page's module has attached its listeners once the base URL is stored
  if (srv === server) await page.waitForFunction(() => localStorage.getItem("qvx_base_url"));
  else await page.waitForLoadState("networkidle");
}

describe("sign-in page", () => {
  test("signing in stores the token and the user, then loads \"/\"", async () => {
    await withPage(async ({ page }) => {
      await openAuth(page);
      assert.equal(await page.title(), "Fern Path — Sign In");
      assert.equal(await visible(page, "#forgot-tab"), false);
      await page.fill("#login-email", "ada@example.com");
      await page.fill("#login-password", "correct horse");
      await Promise.all([page.waitForURL(server.url("/")), page.click("#login-form button[type=submit]")]);
      const stored = await storage(page);
      const user = service.user("ada@example.com");
      assert.deepEqual(JSON.parse(stored.qvx_user), { id: user.id });
      assert.match(stored.qvx_token, /^[\w-]+\.[\w-]+\.[\w-]+$/);
      assert.equal(stored.qvx_refresh_token, undefined, "a browser keeps no refresh token");
      const [request] = posted("/api/auth/login");
      assert.deepEqual(request.body, { email: "ada@example.com", password: "correct horse" });
      assert.equal(request.headers.accept, "application/json");
    }, { server, signedIn: false });
  });

  test("registration stores the new account's token; a refusal shows the service's message", async () => {
    await withPage(async ({ page }) => {
      await openAuth(page);
      await page.click('[data-tab="register"]');
      assert.equal(await visible(page, '[data-panel="login"]'), false);
      await page.fill("#register-email", "taken@example.com");
      await page.fill("#register-password", " spaced pass ");
      await page.fill("#register-confirm", " spaced pass ");
      await Promise.all([page.waitForURL(server.url("/")), page.click("#register-form button[type=submit]")]);
      assert.deepEqual(posted("/api/auth/register")[0].body, { email: "taken@example.com", password: " spaced pass ", password_confirmation: " spaced pass " });
      assert.deepEqual(JSON.parse((await storage(page)).qvx_user), { id: service.user("taken@example.com").id });

      await openAuth(page);
      await page.click('[data-tab="register"]');
      await page.fill("#register-email", "taken@example.com");
      await page.fill("#register-password", "another one");
      await page.fill("#register-confirm", "another one");
      await page.click("#register-form button[type=submit]");
      await page.waitForSelector("#register-error:not([hidden])");
      assert.equal(await page.textContent("#register-error"), "Email has already been taken");
      assert.equal(await page.textContent("#register-form button[type=submit]"), "Create Account");
    }, { server, signedIn: false });
  });

  test("mismatched passwords send nothing and leave the button alone", async () => {
    await withPage(async ({ page }) => {
      await openAuth(page);
      await page.click('[data-tab="register"]');
      await page.fill("#register-email", "x@example.com");
      await page.fill("#register-password", "one password");
      await page.fill("#register-confirm", "another password");
      await page.click("#register-form button[type=submit]");
      assert.equal(await page.textContent("#register-error"), "Passwords do not match.");
      assert.equal(await visible(page, "#register-error"), true);
      const button = page.locator("#register-form button[type=submit]");
      assert.equal(await button.textContent(), "Create Account");
      assert.equal(await button.isEnabled(), true);
      assert.deepEqual(service.requests, []);
    }, { server, signedIn: false });
  });

  test("a reset request shows the success box and the Reset tab stays visible", async () => {
    await withPage(async ({ page }) => {
      await openAuth(page);
      await page.click("#show-forgot");
      assert.equal(await visible(page, '[data-panel="forgot"]'), true);
      await page.fill("#forgot-email", "ada@example.com");
      await page.click("#forgot-form button[type=submit]");
      await page.waitForSelector("#forgot-success:not([hidden])");
      assert.equal(await page.textContent("#forgot-success"), "Reset link sent — check your email.");
      assert.equal(await page.textContent("#forgot-form button[type=submit]"), "Send Reset Link");
      assert.deepEqual(posted("/api/auth/forgot_password")[0].body, { email: "ada@example.com" });

      service.script({ path: "/api/auth/forgot_password", status: 503, body: "down" });
      await page.click("#forgot-form button[type=submit]");
      await page.waitForSelector("#forgot-error:not([hidden])");
      assert.equal(await page.textContent("#forgot-error"), "Error 503");
      assert.equal(await visible(page, "#forgot-success"), false);

      await page.click('[data-tab="login"]');
      assert.equal(await visible(page, "#forgot-tab"), true);
      assert.equal(await visible(page, '[data-panel="login"]'), true);
      assert.equal(await page.getAttribute('[data-tab="login"]', "class"), "tab active");
    }, { server, signedIn: false });
  });

  test("failure messages are shown as text, in the page's order of preference", async () => {
    const cases = [
      [{ status: 401, body: { error: '<img src=x onerror="window.__pwned=1">' } }, '<img src=x onerror="window.__pwned=1">'],
      [{ status: 422, body: { errors: ["<b>first</b>", "second"] } }, "<b>first</b>, second"],
      [{ status: 422, body: { error: "error wins", errors: ["not this"] } }, "error wins"],
      [{ status: 500, body: "<h1>not json</h1>" }, "Error 500"],
      [{ status: 200, body: { refresh_token: "r" } }, "The service answered without a token."],
      // Chromium retries a POST whose reused connection closed, so drop every attempt.
      [{ drop: true, times: 5 }, "Failed to fetch"],
    ];
    await withPage(async ({ page }) => {
      await openAuth(page);
      await page.fill("#login-email", "ada@example.com");
      await page.fill("#login-password", "whatever it is");
      for (const [answer, message] of cases) {
        service.script({ path: "/api/auth/login", ...answer });
        await page.click("#login-form button[type=submit]");
        await page.waitForFunction(() => !document.querySelector("#login-form button[type=submit]").disabled);
        assert.equal(await page.textContent("#login-error"), message);
        assert.equal(await page.locator("#login-error *").count(), 0, "no markup in the error box");
        assert.equal(await page.textContent("#login-form button[type=submit]"), "Sign In");
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal((await storage(page)).qvx_token, undefined, "a failed sign-in stores nothing");
    }, { server, signedIn: false });
  });

  test("a forged return address leaves the user on the app's origin after signing in or registering", async () => {
    // Dot segments resolve away and could turn a path into "//host": each of
    // these [form, address] leads home; a real page with dots still opens.
    const forged = [["login", "/.//evil.test/p"], ["register", "/a/..//evil.test/p"], ["login", "/%2e%2e//evil.test/p"], ["login", "/.///evil.test/p"]];
    const cases = [...forged.map(([form, value]) => [form, value, "/"]), ["login", "/./budgets?m=1", "/budgets?m=1"]];
    await withPage(async ({ page, context }) => {
      // The page is ready once its module has stored the base URL, on each row afresh.
      await context.addInitScript(() => {
        if (location.pathname === "/auth.html") localStorage.removeItem("qvx_base_url");
      });
      // Answer the other host, so that a leak shows as an address rather than a network error.
      await page.route(/^https?:\/\/evil\.test\//, (route) => route.fulfill({ contentType: "text/html", body: "elsewhere" }));
      for (const [form, value, want] of cases) {
        await page.goto(server.url(`/auth.html?return=${encodeURIComponent(value)}`));
        await page.waitForFunction(() => localStorage.getItem("qvx_base_url"));
        if (form === "register") {
          await page.click('[data-tab="register"]');
          await page.fill("#register-email", "new@example.com");
          await page.fill("#register-password", "correct horse");
          await page.fill("#register-confirm", "correct horse");
        } else {
          await page.fill("#login-email", "ada@example.com");
          await page.fill("#login-password", "correct horse");
        }
        await Promise.all([
          page.waitForURL((u) => u.pathname !== "/auth.html", { waitUntil: "commit" }),
          page.click(`#${form}-form button[type=submit]`),
        ]);
        const landed = new URL(page.url());
        assert.equal(landed.origin, new URL(server.url("/")).origin, `${value} led to ${landed.href}`);
        assert.equal(landed.pathname + landed.search, want, value);
      }
    }, { server, signedIn: false });
  });

  test("a return address that would copy categories or open a bank link ends on its screen, waiting for the user's click", async () => {
    await withPage(async ({ page, context }) => {
      const sql = (text) => page.evaluate((t) => import("/js/db.js").then((db) => db.dbExec(t, [])), text);
      const tables = async () => Object.fromEntries(await Promise.all(["budgets", "budget_categories", "plaid_items"].map(
        async (t) => [t, (await sql(`SELECT COUNT(*) AS n FROM ${t}`))[0].n])));
      // A month to copy from, seeded while signed in; then the session is gone.
      await context.addInitScript(() => {
        if (!sessionStorage.getItem("seeded")) localStorage.setItem("qvx_token", "seed-token");
      });
      await page.goto(server.url("/data"));
      await page.waitForSelector("#app-nav");
      await sql("INSERT INTO category_groups (id, name, position) VALUES (1, 'Bills', 0)");
      await sql("INSERT INTO budgets (id, user_id, month, total_income) VALUES (1, 1, '2026-12-01', 0)");
      await sql("INSERT INTO budget_categories (budget_id, category_group_id, name, planned_amount) VALUES (1, 1, 'Rent', 5000), (1, 1, 'Power', 470)");
      const before = await tables();
      await page.evaluate(() => sessionStorage.setItem("seeded", "1"));

      const returns = [
        ["/budget_categories/copy_from?month=2027-01&from_month=2026-12", "#copy-from-btn", /Copy 2 categories from December 2026/],
        ["/banks/link", "#plaid-link-btn", /Connect a bank/i],
      ];
      for (const [back, button, text] of returns) {
        await page.evaluate(() => localStorage.removeItem("qvx_token"));
        await page.goto(server.url(`/auth.html?return=${encodeURIComponent(back)}`));
        await page.waitForFunction(() => localStorage.getItem("qvx_base_url"));
        service.reset();
        await page.fill("#login-email", "ada@example.com");
        await page.fill("#login-password", "correct horse");
        await Promise.all([page.waitForURL(server.url(back)), page.click("#login-form button[type=submit]")]);
        await page.locator(button).waitFor();
        assert.match(await page.locator("#main-content").innerText(), text);
        assert.deepEqual(service.requests.map((r) => r.path), ["/api/auth/login"], `${back}: no call beyond the sign-in`);
        assert.deepEqual(await tables(), before, `${back}: nothing written`);
      }

      // The copy screen's own button copies, once.
      await page.goto(server.url("/budget_categories/copy_from?month=2027-01&from_month=2026-12"));
      await page.locator("#copy-from-btn").click();
      await page.waitForURL(server.url("/budgets/2027-01"));
      await page.locator("[id^=budget_category_]", { hasText: "Power" }).waitFor();
      assert.equal((await sql("SELECT COUNT(*) AS n FROM budget_categories bc JOIN budgets b ON b.id = bc.budget_id WHERE b.month = '2027-01-01'"))[0].n, 2);

      // In the app, the Accounts screen's link opens the bank link on one click.
      await page.evaluate(() => import("/js/router.js").then((r) => r.navigate("/accounts")));
      await Promise.all([context.waitForEvent("page"), page.getByText("Connect a Bank").first().click()]);
      await page.locator("#plaid-status-text", { hasText: "Opening bank connection…" }).waitFor();
    }, { server, signedIn: false });
  });

  test("without a usable base URL nothing is sent", async () => {
    await withPage(async ({ page }) => {
      await openAuth(page, plain);
      await page.fill("#login-email", "ada@example.com");
      await page.fill("#login-password", "correct horse");
      await page.click("#login-form button[type=submit]");
      await page.waitForSelector("#login-error:not([hidden])");
      assert.equal(await page.textContent("#login-error"), "Proxy URL not configured.");
      assert.equal((await storage(page)).qvx_base_url, undefined, "the placeholder is never stored");

      // A stored address that would send passwords in the clear to another host is not used, and the page says why.
      await page.evaluate(() => localStorage.setItem("qvx_base_url", "http://example.invalid"));
      await page.click("#login-form button[type=submit]");
      await page.waitForFunction(() => !document.querySelector("#login-form button[type=submit]").disabled);
      assert.equal(await page.textContent("#login-error"),
        "Proxy URL refused: http://example.invalid is not https (plain http is allowed only to this computer).");
      assert.deepEqual(service.requests, []);
    }, { server: plain, signedIn: false });
  });
});

describe("start-up gate in a browser", () => {
  const cases = [
    { name: "no token", token: null, page: "/auth.html" },
    { name: "an empty token", token: "", page: "/auth.html" },
    { name: "an expired token", token: "e30.eyJleHAiOjF9.x", page: "/budgets" },
  ];
  for (const c of cases) {
    test(`a page load with ${c.name} ends on ${c.page}`, async () => {
      await withPage(async ({ page, context }) => {
        if (c.token !== null) await context.addInitScript((t) => localStorage.setItem("qvx_token", t), c.token);
        await page.goto(plain.url("/budgets"));
        if (c.page === "/auth.html") {
          await page.waitForURL(plain.url("/auth.html"));
        } else {
          await page.waitForSelector("#app-nav");
          assert.match(new URL(page.url()).pathname, /^\/budgets/);
        }
      }, { server: plain, signedIn: false });
    });
  }
});
