// The budgeting screens in the real desktop window under Xvfb. The app's
// configuration folder (the database's) is a small tmpfs of its own, mounted in
// a private mount namespace, so a test can fill the disk under a running app.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, unlinkSync } from "node:fs";
import { join, resolve } from "node:path";
import { fillAppFolder, signedInHome, startDesktop, tmpfsWrapper } from "../../support/desktop.js";
import { appFile } from "../../support/import_files.js";

const ARTEFACTS = new URL("../../../test-results/", import.meta.url);

let app = null;
let home = null;
let wrapper = null;
let dbDir = null;
let ownDisk = false;

before(async () => {
  home = signedInHome("fern-screens-home-");
  dbDir = join(home, ".config", "com.fernpath.app");
  const realBin = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
  // The database folder becomes a 4 MiB tmpfs seen by the app alone.
  wrapper = tmpfsWrapper(realBin, [[dbDir, "size=4m"]]);
  ownDisk = wrapper !== null;
  app = await startDesktop({ home, bin: wrapper?.bin ?? realBin });
  await drawn();
});
after(async () => {
  await app?.quit();
  if (home) rmSync(home, { recursive: true, force: true });
  wrapper?.remove();
});

const drawn = () => app.waitFor(() => {
  const main = document.getElementById("main-content");
  return document.getElementById("app-nav") && main && !main.textContent.includes("Loading…") && location.pathname;
}, { timeout: 60000 });
const sql = (text, bind = []) => app.run((t, b) => import("/js/db.js").then((db) => db.dbExec(t, b)), text, bind);
const go = (path) => app.run((p) => import("/js/router.js").then((r) => r.navigate(p)), path);

// Fills the app's tmpfs to the last byte; answers the filler's path.
const fillDisk = () => fillAppFolder(app, dbDir);

test("a save on a full disk says so with the store's message and keeps the form; it saves once there is room", async (t) => {
  if (!ownDisk) return t.skip("needs root and mount namespaces for a tmpfs of the app's own");
  await go("/transactions/new");
  await app.waitFor(() => document.getElementById("new-transaction-form"));
  await app.run(() => {
    const form = document.getElementById("new-transaction-form");
    form.elements.name.value = "Coffee <beans>";
    form.elements.amount.value = "4.50";
    form.elements.notes.value = "kept";
  });

  const filler = fillDisk();
  await app.run(() => document.querySelector("#new-transaction-form [type=submit]").click());
  const shown = await app.waitFor(() => {
    const form = document.getElementById("new-transaction-form");
    const line = form?.querySelector("[data-save-error]");
    return line && { line: line.textContent, path: location.pathname,
      fields: [form.elements.name.value, form.elements.amount.value, form.elements.notes.value] };
  });
  assert.match(shown.line, /^Save failed: .*database or disk is full/);
  assert.deepEqual(shown, { ...shown, path: "/transactions/new", fields: ["Coffee <beans>", "4.50", "kept"] });

  unlinkSync(filler);
  await app.run(() => document.querySelector("#new-transaction-form [type=submit]").click());
  await app.waitFor(() => location.pathname === "/transactions");
  assert.deepEqual(await sql("SELECT name, amount FROM transactions"), [{ name: "Coffee <beans>", amount: 4.5 }]);
});

test("in-app, a missing id replaces the screen before it with what was not found", async () => {
  for (const [path, text] of [["/budgets/abc", "Not a month: abc"], ["/budget_categories/999/edit", "No budget category with id 999"],
    ["/category_groups/999/edit", "No category group with id 999"]]) {
    await go(path);
    const shown = await app.waitFor((t) => {
      const main = document.getElementById("main-content").textContent;
      return main.startsWith(t) && main;
    }, {}, text);
    assert.ok(shown.endsWith("← Budget"), shown);
  }
});

test("the withdraw amount is asked in the page's own modal, which refuses no amount and an overdraft", async () => {
  await sql("INSERT INTO sinking_funds (user_id, name, goal_amount, current_amount) VALUES (1, 'Trip <Rome>', 500, 100)");
  await app.run(() => { window.__prompted = 0; window.prompt = () => { window.__prompted += 1; return null; }; });
  await go("/sinking_funds");
  await app.waitFor(() => document.querySelector("[data-action-withdraw-fund]"));
  mkdirSync(ARTEFACTS, { recursive: true });

  const open = async () => {
    await app.run(() => document.querySelector("[data-action-withdraw-fund]").click());
    return app.waitFor(() => document.getElementById("withdraw-form") && document.querySelector("#modal h2").textContent);
  };
  const answer = (a) => app.run((text) => {
    document.querySelector("#withdraw-form [name=amount]").value = text;
    document.querySelector("#withdraw-form [type=submit]").click();
  }, a);
  // A refusal keeps the modal open with the reason in it.
  const refusal = () => app.waitFor(() => document.querySelector("#withdraw-form [data-save-error]")?.textContent);

  assert.equal(await open(), "Trip <Rome>");
  await answer("abc");
  assert.equal(await refusal(), "Enter the amount as a number in dollars, such as 12.50.");
  await answer("1000");
  await app.waitFor(() => document.querySelector("#withdraw-form [data-save-error]")?.textContent.startsWith("Only"));
  assert.equal(await refusal(), "Only $100.00 is in Trip <Rome>: withdraw that or less.");
  assert.equal((await sql("SELECT current_amount FROM sinking_funds"))[0].current_amount, 100);

  await answer("$30.5");
  await app.waitFor(() => document.getElementById("modal").innerHTML === "");
  await app.waitFor(() => document.querySelector("[id^=sinking_fund_]").textContent.includes("$69.50"));
  await open();
  await answer("69.50");
  await app.waitFor(() => document.getElementById("modal").innerHTML === "");
  await app.waitFor(() => document.querySelector("[id^=sinking_fund_] .text-2xl")?.textContent === "$0.00");
  assert.equal((await sql("SELECT current_amount FROM sinking_funds"))[0].current_amount, 0);
  assert.equal(await app.run(() => window.__prompted), 0);
});

test("the month select stands as tall as its arrow buttons, white like them", async () => {
  await go("/budgets/2025-03");
  await app.waitFor(() => document.getElementById("budget-month-select"));
  await app.screenshot(new URL("budget-desktop.png", ARTEFACTS).pathname);
  const look = await app.run(() => {
    const box = (el) => ({ h: Math.round(el.getBoundingClientRect().height), bg: getComputedStyle(el).backgroundColor });
    return { select: box(document.getElementById("budget-month-select")), arrow: box(document.querySelector("a[aria-label='Next month']")) };
  });
  assert.deepEqual(look.select, look.arrow);
});

test("a staged import on a full disk waits: the start shows the old data and says so; a start with room applies it", async (t) => {
  if (!ownDisk) return t.skip("needs root and mount namespaces for a tmpfs of the app's own");
  const run = (text, bind = []) => app.run((q, b) => import("/js/db.js").then((db) => db.dbRun(q, b)), text, bind);
  const names = async () => (await sql("SELECT name FROM category_groups ORDER BY id")).map((r) => r.name);
  await run("DELETE FROM category_groups");
  await run("INSERT INTO category_groups (name) VALUES (?)", ["Before the import"]);
  const staged = appFile({ edit: (d) => d.exec("INSERT INTO category_groups (name) VALUES ('Imported')") });
  await app.run((b) => import("/js/db.js").then((db) => db.stageImport(new Uint8Array(b).buffer)), [...staged]);

  const filler = fillDisk();
  await app.goto("/");
  const notice = await app.waitFor(() => document.getElementById("app-nav") && document.getElementById("flash-container").textContent,
    { timeout: 60000 });
  assert.match(notice, /The import waits for free disk space \(.*No space left on device.*\)/);
  assert.deepEqual(await names(), ["Before the import"]);

  unlinkSync(filler);
  await app.goto("/");
  await drawn();
  assert.deepEqual(await names(), ["Imported"]);
});
