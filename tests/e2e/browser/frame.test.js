// The front-end frame in headless Chromium, on the browser target's real WASM store.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { withPage, closeAll } from "../../support/browser.js";

after(closeAll);

const ARTEFACTS = new URL("../../../test-results/", import.meta.url);

// Every request must stay on the local server; anything else fails the test.
function guardOrigin(context, origin) {
  const foreign = [];
  context.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin + "/") && !u.startsWith("data:") && !u.startsWith("blob:")) foreign.push(u);
  });
  return foreign;
}

// Signed in as far as the browser gate looks: a stored access token.
async function signIn(page) {
  await page.context().addInitScript(() => {
    if (!localStorage.getItem("qvx_token")) localStorage.setItem("qvx_token", "frame-test");
  });
}

async function boot(page, url, path = "/") {
  await signIn(page);
  await page.goto(url(path));
  await page.waitForSelector("#app-nav");
  await page.waitForFunction(() => !document.querySelector("#main-content")?.textContent.includes("Loading…"));
}

// Screens draw after their queries. `mark` tags the content drawn so far; `shows`
// waits until a new drawing (without the tag) holds `text`.
const mark = (page) =>
  page.evaluate(() => document.getElementById("main-content").insertAdjacentHTML("beforeend", '<i id="stale-mark"></i>'));
const shows = (page, text) =>
  page.waitForFunction((t) => {
    const main = document.getElementById("main-content");
    return main && !main.querySelector("#stale-mark") && main.textContent.includes(t);
  }, text);
const yellowNav = (page) =>
  page.$$eval("#app-nav [data-navigate]", (els) =>
    [...new Set(els.filter((e) => e.classList.contains("text-yellow-400")).map((e) => e.textContent.trim()))]);

test("boots on the WASM store into the layout and draws the dashboard", async () => {
  await withPage(async ({ page, context, url, server, logs }) => {
    const foreign = guardOrigin(context, server.origin);
    await boot(page, url);
    assert.equal(await page.title(), "Fern Path");
    const monthLabel = await page.evaluate(async () => {
      const kit = await import("slabwork-js");
      return kit.monthLabel(kit.currentMonth());
    });
    await shows(page, monthLabel);
    assert.deepEqual(await yellowNav(page), ["FERN PATH", "Dashboard"]);
    const wide = await page.$$eval("#app-nav .md\\:flex a", (as) => as.map((a) => [a.textContent, a.getAttribute("href")]));
    assert.deepEqual(wide, [["Dashboard", "/"], ["Budget", "/budgets"], ["Transactions", "/transactions"],
      ["Accounts", "/accounts"], ["Sinking Funds", "/sinking_funds"], ["Reports", "/reports"], ["Billing", "/billing"], ["Data", "/data"]]);
    // The ten markup controllers are registered on the global application.
    const ids = await page.evaluate(() => window.Stimulus.router.modules.map((m) => m.identifier));
    assert.deepEqual(ids, ["nav", "auto-submit", "billing", "budget-category", "data", "plaid-sync", "split-form",
      "transaction-assign", "transaction-edit-date", "tx-type"]);
    // The migrations ran against the real store.
    const tables = await page.evaluate(async () => {
      const { dbExec } = await import("/js/db.js");
      return (await dbExec("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")).map((r) => r.name);
    });
    assert.ok(tables.includes("schema_migrations") && tables.includes("transactions"), tables.join(","));
    // The look: monospace frame, black bar, the component classes from the stylesheet.
    const look = await page.evaluate(() => {
      const root = document.querySelector("#app-nav").parentElement;
      const probe = document.createElement("button");
      probe.className = "btn-primary";
      document.body.append(probe);
      const s = getComputedStyle(probe);
      const out = {
        font: getComputedStyle(root).fontFamily,
        nav: getComputedStyle(document.querySelector("#app-nav")).backgroundColor,
        btn: [s.borderTopWidth, s.borderTopStyle, s.backgroundColor, s.color, s.fontWeight],
      };
      probe.remove();
      return out;
    });
    assert.match(look.font, /mono/i);
    assert.equal(look.nav, "rgb(0, 0, 0)");
    assert.deepEqual(look.btn, ["2px", "solid", "rgb(0, 0, 0)", "rgb(255, 255, 255)", "700"]);
    mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: new URL("frame-browser-shell.png", ARTEFACTS).pathname, fullPage: true });
    assert.deepEqual(foreign, []);
    assert.equal(logs.filter((l) => l.startsWith("pageerror")).length, 0, logs.join("\n"));
  });
});

test("data-navigate clicks push history, Back and Forward redraw, and the bar follows", async () => {
  await withPage(async ({ page, context, url, server }) => {
    const foreign = guardOrigin(context, server.origin);
    await boot(page, url);
    const month = await page.evaluate(async () => (await import("slabwork-js")).currentMonth());
    const length0 = await page.evaluate(() => history.length);

    await mark(page);
    await page.click("#app-nav .md\\:flex a[href='/budgets']");
    await page.waitForURL(url(`/budgets/${month}`));
    await shows(page, "Budget");
    assert.deepEqual(await yellowNav(page), ["Budget"]);

    await mark(page);
    await page.click("#app-nav .md\\:flex a[href='/transactions']");
    await page.waitForURL(url("/transactions"));
    await shows(page, "Transactions");
    // "/budgets" only sent the user on and replaced its own entry.
    assert.equal(await page.evaluate(() => history.length), length0 + 2);

    await mark(page);
    await page.goBack();
    await page.waitForURL(url(`/budgets/${month}`));
    await shows(page, "Budget");
    assert.deepEqual(await yellowNav(page), ["Budget"]);
    await mark(page);
    await page.goBack();
    await page.waitForURL(url("/"));
    await shows(page, await page.evaluate(async () => { const k = await import("slabwork-js"); return k.monthLabel(k.currentMonth()); }));
    await mark(page);
    await page.goForward();
    await page.waitForURL(url(`/budgets/${month}`));
    await shows(page, "Budget");

    // A click on a span inside a link, with a modifier held, stays in the app.
    await page.evaluate(() => {
      document.querySelector("#main-content").insertAdjacentHTML("beforeend",
        '<a id="probe" href="/reports" data-navigate="/reports" target="_blank"><span id="inner">go</span></a>');
    });
    await mark(page);
    await page.click("#inner", { modifiers: ["Control"] });
    await page.waitForURL(url("/reports"));
    await shows(page, "Reports");
    assert.equal(context.pages().length, 1);

    // Going to the address already shown replaces its entry; a full load of an in-app path boots there.
    const before = await page.evaluate(() => history.length);
    await page.evaluate(async () => {
      const { navigate } = await import("/js/router.js");
      navigate("/data");
      navigate("/data");
      navigate("/data?x=1");
    });
    assert.equal(await page.evaluate(() => history.length), before + 2);
    await boot(page, url, "/sinking_funds");
    await shows(page, "Sinking Funds");
    assert.deepEqual(await yellowNav(page), ["Sinking Funds"]);
    assert.deepEqual(foreign, []);
  });
});

test("unknown paths show the escaped path and no link is active", async () => {
  await withPage(async ({ page, url }) => {
    await boot(page, url, "/nowhere");
    assert.equal(await page.textContent("#main-content"), "Page not found: /nowhere");
    assert.deepEqual(await yellowNav(page), []);

    await page.evaluate(async () => (await import("/js/router.js")).navigate('/x<b id="bold">&amp;</b>?q="1"'));
    await page.waitForFunction(() => document.querySelector("#main-content").textContent.startsWith("Page not found: /x<b"));
    assert.equal(await page.textContent("#main-content"), 'Page not found: /x<b id="bold">&amp;</b>?q="1"');
    assert.equal(await page.$("#bold"), null);

    // Matches nothing, yet "Accounts" is still coloured by its prefix.
    await page.evaluate(async () => (await import("/js/router.js")).navigate("/accounts/1/x"));
    await page.waitForFunction(() => document.querySelector("#main-content").textContent === "Page not found: /accounts/1/x");
    assert.deepEqual(await yellowNav(page), ["Accounts"]);

    await page.click("footer a[href='/terms']");
    await page.waitForURL(url("/terms"));
    assert.equal(await page.textContent("#main-content"), "Page not found: /terms");

    // The address bar's encoded path reads decoded, with its query, at a full load and after Back.
    const shown = 'Page not found: /café/<i>?q=<b>&z=1';
    await boot(page, url, "/caf%C3%A9/%3Ci%3E?q=%3Cb%3E&z=1");
    assert.equal(await page.textContent("#main-content"), shown);
    await page.evaluate(async () => (await import("/js/router.js")).navigate("/terms"));
    await page.waitForFunction(() => document.querySelector("#main-content").textContent === "Page not found: /terms");
    await page.goBack();
    await page.waitForFunction((t) => document.querySelector("#main-content").textContent === t, shown);
    assert.equal(await page.$("#main-content i, #main-content b"), null);
  });
});

// A store module whose open fails, served in place of the facade.
const failingStore = (thrown) => `
  export async function initDb() { throw ${thrown}; }
  export async function dbExec() { throw new Error("not open"); }
  export async function dbRun() { throw new Error("not open"); }
  export async function dbExport() { throw new Error("not open"); }
  export async function stageImport() { throw new Error("not open"); }
  export function importRefusal() { return null; }
  export function storeNotices() { return []; }`;

test("a failing store stops the boot with its message as text", async () => {
  const cases = [
    ['new Error("disk <b>full</b> & gone")', "DB init failed: disk <b>full</b> & gone"],
    ['"database is locked"', "DB init failed: database is locked"],
  ];
  for (const [thrown, text] of cases) {
    await withPage(async ({ page, url }) => {
      await page.route("**/js/db.js", (route) =>
        route.fulfill({ contentType: "text/javascript", body: failingStore(thrown) }));
      await page.goto(url("/"));
      await page.waitForFunction(() => document.body.textContent.startsWith("DB init failed"));
      const body = await page.evaluate(() => ({
        children: [...document.body.children].map((e) => e.tagName),
        text: document.body.textContent,
        colour: getComputedStyle(document.body.firstElementChild).color,
        padding: getComputedStyle(document.body.firstElementChild).paddingTop,
        font: getComputedStyle(document.body.firstElementChild).fontFamily,
        stimulus: "Stimulus" in window,
      }));
      assert.deepEqual(body.children, ["P"]);
      assert.equal(body.text, text);
      assert.equal(body.colour, "rgb(255, 0, 0)");
      assert.equal(body.padding, "32px");
      assert.match(body.font, /monospace/);
      assert.equal(body.stimulus, false);
      assert.equal(await page.$("#app-nav"), null);
    });
  }
});

test("the service worker registers and precaches its list", async () => {
  await withPage(async ({ page, context, url, server }) => {
    const foreign = guardOrigin(context, server.origin);
    await boot(page, url);
    const cached = await page.evaluate(async () => {
      await navigator.serviceWorker.ready;
      const names = await caches.keys();
      const cache = await caches.open("fern-path-v5");
      const keys = (await cache.keys()).map((r) => new URL(r.url).pathname);
      return { names, keys, scope: (await navigator.serviceWorker.getRegistration()).scope };
    });
    assert.deepEqual(cached.names, ["fern-path-v5"]);
    for (const p of ["/", "/index.html", "/assets/tailwind.css", "/assets/stimulus.min.js", "/sqlite/index.mjs",
      "/sqlite/sqlite3.wasm", "/sqlite/sqlite3-opfs-async-proxy.js", "/sqlite/sqlite3-worker1.mjs"]) {
      assert.ok(cached.keys.includes(p), `${p} precached`);
    }
    assert.equal(cached.scope, url("/"));
    assert.deepEqual(foreign, []);
  });
});

test("the narrow menu opens and closes below 48rem and stays hidden above", async () => {
  await withPage(async ({ page, url }) => {
    await page.setViewportSize({ width: 600, height: 800 });
    await boot(page, url);
    const menu = page.locator("[data-nav-target='menu']");
    const button = page.locator("button[aria-label='Menu']");
    assert.equal(await menu.isVisible(), false);
    assert.equal(await page.locator("#app-nav .md\\:flex").isVisible(), false);
    await button.click();
    assert.equal(await menu.isVisible(), true);
    // Following a link in the open menu closes it; from 48rem up it stays hidden even when open.
    await menu.locator("a[href='/reports']").click();
    await page.waitForURL(url("/reports"));
    assert.equal(await menu.isVisible(), false);
    await button.click();
    await page.setViewportSize({ width: 1000, height: 800 });
    assert.equal(await menu.isVisible(), false);
    assert.equal(await button.isVisible(), false);
    await page.setViewportSize({ width: 600, height: 800 });
    await button.click();
    assert.equal(await menu.isVisible(), false);
  });
});

test("renderModal closes on the backdrop and close controls only, and a new modal drops the old listener", async () => {
  await withPage(async ({ page, url }) => {
    await boot(page, url);
    await page.evaluate(async () => {
      const { ApplicationController } = await import("/js/mvc/controllers/application_controller.js");
      const { modal } = await import("slabwork-js");
      window.closedModals = [];
      window.openModal = (name) => new ApplicationController().renderModal(
        modal(name, `<p id="inside-${name}">body</p>`), { onClose: () => window.closedModals.push(name) });
      window.openModal("a");
    });
    const closed = () => page.evaluate(() => window.closedModals);
    await page.click("#inside-a");
    assert.equal(await page.$("#inside-a") !== null, true);
    await page.mouse.click(5, 5); // the backdrop
    assert.deepEqual(await closed(), ["a"]);
    assert.equal(await page.innerHTML("#modal"), "");

    await page.evaluate(() => { window.openModal("b"); window.openModal("c"); });
    await page.click("#modal [data-close-modal]");
    assert.deepEqual(await closed(), ["a", "c"]);

    // Someone else fills the host: the earlier modal's handler must not fire.
    await page.evaluate(() => {
      window.openModal("d");
      document.getElementById("modal").innerHTML = '<div id="other" style="position:fixed;inset:0"></div>';
    });
    await page.mouse.click(5, 5);
    assert.deepEqual(await closed(), ["a", "c"]);

    // A modal open when the user goes Back ends with the navigation.
    await page.evaluate(async () => (await import("/js/router.js")).navigate("/reports"));
    await shows(page, "Reports");
    await page.evaluate(() => window.openModal("e"));
    await page.goBack();
    await page.waitForURL(url("/"));
    await page.waitForFunction(() => !document.getElementById("main-content").textContent.includes("Reports"));
    assert.equal(await page.$("#inside-e"), null);
    assert.deepEqual(await closed(), ["a", "c"], "a navigation does not run the close callback");
  });
});

test("confirmDialog asks the browser's confirm box and returns its answer", async () => {
  await withPage(async ({ page, context, url }) => {
    const requested = [];
    context.on("request", (r) => requested.push(new URL(r.url()).pathname));
    await page.goto(url("/__harness__/blank.html"));
    const message = 'Delete "Rent <b>&</b>"?\nThis cannot be undone.';
    for (const accept of [true, false]) {
      const seen = [];
      const handler = (d) => { seen.push([d.type(), d.message()]); accept ? d.accept() : d.dismiss(); };
      page.once("dialog", handler);
      const answer = await page.evaluate(async (m) => (await import("/js/confirm_dialog.js")).confirmDialog(m), message);
      assert.equal(answer, accept);
      assert.deepEqual(seen, [["confirm", message]]);
    }
    assert.ok(!requested.includes("/js/vendor/shell-bindings.js"), "the browser never loads the shell bindings");
  });
});

test("on the desktop confirmDialog goes through the native message dialog", async () => {
  await withPage(async ({ page, url }) => {
    // A stand-in bridge answering the dialog command from a queue; the page's own confirm must not run.
    await page.addInitScript(() => {
      window.sent = [];
      window.answers = [];
      window.__FERN_BRIDGE__ = {
        invoke: async (cmd, args) => {
          window.sent.push([cmd, args]);
          const next = window.answers.shift();
          if (next?.reject) throw next.reject;
          return next;
        },
      };
      window.confirm = () => { window.sent.push(["window.confirm"]); return true; };
    });
    await page.goto(url("/__harness__/blank.html"));
    const message = 'Delete "Chase"?\n\n3 accounts and <12> transactions will be deleted.';
    const run = (answer) => page.evaluate(async ([m, a]) => {
      window.answers.push(a);
      try {
        return { value: await (await import("/js/confirm_dialog.js")).confirmDialog(m) };
      } catch (err) {
        return { error: err?.message ?? String(err) };
      }
    }, [message, answer]);
    assert.deepEqual(await run("Ok"), { value: true });
    assert.deepEqual(await run("Cancel"), { value: false });
    assert.deepEqual(await run(null), { value: false }); // closed without a button
    assert.deepEqual(await run({ reject: "dialog unavailable" }), { error: "dialog unavailable" });
    const sent = await page.evaluate(() => window.sent);
    assert.equal(sent.length, 4);
    for (const [cmd, args] of sent) {
      assert.equal(cmd, "plugin:dialog|message");
      assert.deepEqual(args, { message, title: "Fern Path", kind: "warning", buttons: "OkCancel" });
    }
  });
});

test("navigate before the router starts only records the address; the start draws it", async () => {
  await withPage(async ({ page, url }) => {
    await page.goto(url("/__harness__/blank.html"));
    const result = await page.evaluate(async () => {
      const { navigate, initRouter } = await import("/js/router.js");
      // An unknown path draws without touching the store.
      navigate("/nowhere?month=2024-03");
      const before = document.getElementById("main-content").innerHTML;
      initRouter();
      const main = document.getElementById("main-content");
      for (const end = Date.now() + 60000; Date.now() < end && !main.textContent.trim(); ) await new Promise((r) => setTimeout(r, 50));
      return { before, path: location.pathname + location.search, after: document.getElementById("main-content").textContent };
    });
    assert.equal(result.before, "");
    assert.equal(result.path, "/nowhere?month=2024-03");
    assert.match(result.after, /Page not found: \/nowhere/);
  });
});

test("a screen that fails, reached by an in-app link or by Back, is said once on the console and once on the page", async () => {
  await withPage(async ({ page, url, logs }) => {
    await boot(page, url);
    // The shell's commands fail with plain text, which is the hardest case to tell apart.
    await page.evaluate(async () => {
      const { ReportsController } = await import("/js/mvc/controllers/reports_controller.js");
      ReportsController.prototype.index = async () => { throw "the store went away"; };
    });
    const failures = () => logs.filter((l) => l.includes("the store went away"));
    const shown = () => page.waitForFunction(() => document.getElementById("main-content")?.textContent.includes("This page could not be shown: the store went away"));

    await page.click("#app-nav .md\\:flex a[href='/reports']");
    await shown();
    await page.click("#app-nav .md\\:flex a[href='/transactions']");
    await page.waitForURL(url("/transactions"));
    await page.goBack();
    await page.waitForURL(url("/reports"));
    await shown();
    // A later screen drawn after both failures: any late line of theirs is in by now.
    await page.goForward();
    await page.waitForURL(url("/transactions"));
    await page.waitForFunction(() => document.querySelector("#main-content h1")?.textContent.includes("Transactions"));

    assert.deepEqual(failures(), ["error: [router] could not show /reports: the store went away", "error: [router] could not show /reports: the store went away"], logs.join("\n"));
    assert.deepEqual(logs.filter((l) => l.startsWith("pageerror") || /Uncaught/.test(l)), [], logs.join("\n"));
  });
});
