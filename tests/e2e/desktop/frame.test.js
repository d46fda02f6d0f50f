// The front-end frame in the real desktop window under Xvfb, on the native store.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { signedInHome, startDesktop } from "../../support/desktop.js";
import { By, Key } from "selenium-webdriver";
import { dashboardByHand, moneyFixture, readDashboard } from "../../support/money_fixture.js";
import { expectedPerField, typeEveryAmount } from "../../support/typed_amounts.js";
import { formatCurrency } from "slabwork-js";

const ARTEFACTS = new URL("../../../test-results/", import.meta.url);

let app = null;
let home = null;
after(async () => {
  await app?.quit();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the desktop boots on the native store into the layout and routes", async () => {
  home = signedInHome("fern-frame-home-");
  app = await startDesktop({ home });
  await app.waitFor(() => {
    const main = document.getElementById("main-content");
    return document.getElementById("app-nav") && main && !main.textContent.includes("Loading…");
  }, { timeout: 60000 });

  const state = await app.run(async () => {
    const { dbExec } = await import("/js/db.js");
    const tables = (await dbExec("SELECT name FROM sqlite_master WHERE type = 'table'")).map((r) => r.name);
    return {
      desktop: "__FERN_BRIDGE__" in window,
      origin: location.origin,
      controllers: window.Stimulus.router.modules.length,
      yellow: [...new Set([...document.querySelectorAll("#app-nav [data-navigate]")]
        .filter((e) => e.classList.contains("text-yellow-400")).map((e) => e.textContent.trim()))],
      migrated: tables.includes("schema_migrations") && tables.includes("budgets"),
      sw: navigator.serviceWorker ? (await navigator.serviceWorker.getRegistrations()).length : 0,
    };
  });
  assert.deepEqual(state, {
    desktop: true,
    origin: "fernpath-app://localhost",
    controllers: 10,
    yellow: ["FERN PATH", "Dashboard"],
    migrated: true,
    sw: 0,
  });

  mkdirSync(ARTEFACTS, { recursive: true });
  await app.screenshot(new URL("frame-desktop-shell.png", ARTEFACTS).pathname);

  // The router takes in-app clicks in the window too.
  await app.run(() => document.querySelector("#app-nav a[href='/reports']").click());
  const after = await app.waitFor(() => location.pathname === "/reports" &&
    document.getElementById("main-content").textContent.includes("Reports") &&
    [...new Set([...document.querySelectorAll("#app-nav .text-yellow-400")].map((e) => e.textContent.trim()))].join(","));
  assert.equal(after, "Reports");
});

test("the window shows the money fixture's spending as Chromium does, worked out by hand", async () => {
  assert.ok(app, "the app from the boot test");
  const month = await app.run(async () => (await import("slabwork-js")).currentMonth());
  await app.run(async (statements) => {
    const { dbRun } = await import("/js/db.js");
    for (const [text, bind] of statements) await dbRun(text, bind);
    (await import("/js/router.js")).navigate("/");
  }, moneyFixture(month));
  const shown = await app.waitFor(readDashboard, { timeout: 60000 });
  assert.deepEqual(shown, dashboardByHand(formatCurrency));
});

test("every amount field takes the same keys as Chromium does: the same amount, or the same reason", async () => {
  assert.ok(app, "the app from the boot test");
  const month = await app.run(async () => (await import("slabwork-js")).currentMonth());
  const field = (css) => app.driver.findElement(By.css(css));
  const db = (op) => (text, bind = []) => app.run((o, t, b) => import("/js/db.js").then((m) => m[o](t, b)), op, text, bind);
  const ui = {
    show: async (path) => {
      await app.run((p) => import("/js/router.js").then((r) => r.navigate(p)), path);
      await app.waitFor((p) => location.pathname === p && !document.getElementById("main-content").textContent.includes("Loading…"), {}, path);
    },
    type: async (css, text) => {
      const el = await field(css);
      await el.clear();
      await el.sendKeys(text);
    },
    press: async (css, key) => (await field(css)).sendKeys(key === "Enter" ? Key.ENTER : Key.ESCAPE),
    click: async (css) => (await field(css)).click(),
    waitFor: (fn, arg) => app.waitFor(fn, {}, arg),
    sql: db("dbExec"),
    run: db("dbRun"),
  };
  assert.deepEqual(await typeEveryAmount(ui, month), expectedPerField());
});
