// A control that writes or pays does its work once per press, in the real
// desktop window under Xvfb: double clicks and double Enters, sent as real
// input through the driver, over the local writes and the paid calls (against
// the development service on loopback).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";

import { signInAtService, startDesktop } from "../../support/desktop.js";
import { serviceForFile } from "../../support/dev_service.js";

let app;
const { service, user } = await serviceForFile({ email: "desk-presses@example.com", balanceCents: 100000 });

before(async () => {
  app = await startDesktop();
  await signInAtService(app, service, user, "/data");
});
after(async () => {
  await app?.quit();
});

const go = (path) => app.run((p) => import("/js/router.js").then((r) => { r.navigate(p); return true; }), path);
const sql = (text) => app.run((t) => import("/js/db.js").then((db) => db.dbExec(t, [])), text);
const exec = (text) => app.run((t) => import("/js/db.js").then((db) => db.dbRun(t, [])), text);
const count = async (text) => (await sql(text))[0].n;
const shown = (selector, text = "") =>
  app.waitFor((s, t) => [...document.querySelectorAll(s)].some((el) => el.textContent.includes(t)), { timeout: 30000 }, selector, text);
const element = async (css) => {
  await app.waitFor((s) => document.querySelector(s), { timeout: 30000 }, css);
  return app.driver.findElement(By.css(css));
};
const doubleClick = async (css) => app.driver.actions({ async: true }).doubleClick(await element(css)).perform();
// Two Enters in one input sequence, the second while the first one's write runs.
const doubleEnter = async (css) => (await element(css)).sendKeys(Key.ENTER, Key.ENTER);
const capabilityCalls = (name) => service.requests.filter((r) => r.path === "/api/capability" && r.body?.capability === name);

// A form sent by two Enters in its name field, after `fields` are typed: one
// row of `table` carries the name.
async function nameTwice(path, form, rows, name, table, fields = {}) {
  await go(path);
  for (const [field, text] of Object.entries(fields)) (await element(`${form} [name=${field}]`)).sendKeys(text);
  (await element(`${form} [name=name]`)).sendKeys(name);
  await doubleEnter(`${form} [name=name]`);
  await shown(rows, name);
  assert.equal(await count(`SELECT COUNT(*) AS n FROM ${table} WHERE name = '${name}'`), 1);
}

test("a double click or a double Enter writes once, and pays once", async () => {
  await exec("INSERT INTO category_groups (id, name, position) VALUES (1, 'Bills', 0)");
  await exec("INSERT INTO budgets (id, user_id, month, total_income) VALUES (1, 1, '2026-12-01', 0)");
  await exec("INSERT INTO budget_categories (budget_id, category_group_id, name, planned_amount) VALUES (1, 1, 'Rent', 5000), (1, 1, 'Power', 470)");
  await exec("INSERT INTO plaid_items (id, user_id, institution_name, proxy_external_id, item_id, access_token) VALUES (1, 1, 'One Bank', 'ext-one', 'ext-one', 'proxy')");
  await exec("INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name) VALUES (1, 1, 'ext-one-chk', 'Checking')");
  await exec("INSERT INTO transactions (id, account_id, amount, date, name, is_income, untracked, pending) VALUES (1, 1, 42.5, '2026-12-10', 'SPLIT ME', 0, 0, 0)");
  await exec("INSERT INTO sinking_funds (id, user_id, name, goal_amount, current_amount) VALUES (1, 1, 'Trip', 1000, 50)");
  service.state().items["ext-one"] = { user_id: user.id, institution_name: "One Bank", demo_transactions: 5 };

  const cases = [
    ["copy a month", async () => {
      await go("/budgets/2027-01");
      await shown("a", "Copy from December 2026");
      await app.run(() => document.querySelector("a[data-navigate^='/budget_categories/copy_from']").id = "copy-link");
      await doubleClick("#copy-link");
      await shown("[id^=budget_category_]", "Power");
      assert.equal(await count("SELECT COUNT(*) AS n FROM budget_categories bc JOIN budgets b ON b.id = bc.budget_id WHERE b.month = '2027-01-01'"), 2);
    }],
    ["add a group", () => nameTwice("/category_groups/new?month=2027-01", "#new-group-form", "[id^=group_]", "Food", "category_groups")],
    ["add a transaction", () => nameTwice("/transactions/new", "#new-transaction-form", "#transactions-list", "Coffee", "transactions", { amount: "4.5" })],
    ["deposit", async () => {
      await go("/sinking_funds");
      (await element("#sinking_fund_1 input[name=amount]")).sendKeys("10");
      await doubleClick("#sinking_fund_1 [data-deposit-form] button[type=submit]");
      await shown("#sinking_fund_1", "$60.00");
      assert.equal((await sql("SELECT current_amount FROM sinking_funds WHERE id = 1"))[0].current_amount, 60);
    }],
    ["save a split", async () => {
      await go("/transactions/1/splits/new");
      await element("#splits-form");
      await app.run(async () => {
        const { dbExec } = await import("/js/db.js");
        const ids = (await dbExec("SELECT id FROM budget_categories WHERE budget_id = 1 ORDER BY name")).map((r) => String(r.id));
        const form = document.getElementById("splits-form");
        form.querySelectorAll("select").forEach((s, i) => { s.value = ids[i]; });
        form.querySelectorAll("input[name='splits[][amount]']").forEach((input, i) => {
          input.value = ["20", "22.50"][i];
          input.dispatchEvent(new Event("input", { bubbles: true }));
        });
      });
      await app.waitFor(() => document.querySelector("[data-split-form-target=submit]")?.disabled === false, { timeout: 30000 });
      await doubleClick("[data-split-form-target=submit]");
      await app.waitFor(() => location.pathname === "/transactions" && !document.getElementById("splits-form"), { timeout: 30000 });
      assert.equal(await count("SELECT COUNT(*) AS n FROM transaction_splits WHERE transaction_id = 1"), 2);
    }],
    ["developer top-up", async () => {
      await go("/billing");
      await app.waitFor(() => document.querySelector("[data-billing-target=devSection]:not(.hidden)"), { timeout: 30000 });
      (await element("[data-billing-target=addAmount]")).sendKeys("5");
      const before = service.state().users.find((u) => u.id === user.id).balance_cents;
      await doubleClick("[data-billing-target=devSection] button[type=submit]");
      await app.waitFor(() => document.querySelector("[data-billing-target=addAmount]")?.value === "", { timeout: 30000 });
      // A second press that lands after the first one's end finds the field empty and asks for an amount.
      await app.waitFor(() => !document.querySelector("[data-billing-target=devSection] button[type=submit]")?.disabled, { timeout: 30000 });
      assert.equal(capabilityCalls("add_credits").length, 1);
      assert.equal(service.state().users.find((u) => u.id === user.id).balance_cents - before, 500);
    }],
    ["sync", async () => {
      await go("/accounts");
      await shown("button", "Sync All");
      await app.run(() => { [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Sync All").id = "sync-all"; });
      await doubleClick("#sync-all");
      await app.waitFor(() => document.querySelector("[data-capability-confirm]"), { timeout: 30000 });
      assert.equal(await app.run(() => document.querySelectorAll("[data-capability-confirm]").length), 1);
      await app.run(() => { window.beforeSync = true; });
      await (await element("[data-capability-confirm] [data-confirm-action=confirm]")).click();
      // The sync ends with a fresh load of the accounts screen.
      await app.waitFor(() => !window.beforeSync && document.querySelector("[data-disconnect-item]"), { timeout: 60000 });
      assert.equal(capabilityCalls("sync_transactions").length, 1);
    }],
  ];
  const failed = [];
  for (const [name, run] of cases) {
    service.reset();
    await run().catch((err) => failed.push(`${name}: ${err.message}`));
  }
  assert.deepEqual(failed, []);
});
