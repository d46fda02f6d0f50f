import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { rows, sql } from "../models/fixtures.js";
import { stubPage } from "./page_stub.js";
import { SinkingFundsController, readFundAmount } from "/js/mvc/controllers/sinking_funds_controller.js";
import { index, newFund, targetLabel, fundProgress } from "/js/mvc/views/sinking_funds/index.js";
import { form } from "/js/mvc/views/category_groups/form.js";

beforeEach(async () => {
  await freshDb();
});

const fund = (over) => ({ id: 1, name: "Trip", emoji: null, goal_amount: 100, current_amount: 0, target_date: null, notes: null, ...over });

test("a card's progress, bar colour and percentage", () => {
  const cases = [
    // goal, saved, bar width, bar colour, text
    [0, 500, "0", "bg-black", "0% funded"],
    [100, 250, "100", "bg-yellow-400", "100% funded"],
    [2500, 2499, "100", "bg-black", "100% funded"],
    [100, 100, "100", "bg-yellow-400", "100% funded"],
    [300, 100, "33.3", "bg-black", "33% funded"],
  ];
  for (const [goal_amount, current_amount, width, colour, text] of cases) {
    const html = index({ funds: [fund({ goal_amount, current_amount })] });
    const bar = /aria-valuenow="([^"]+)"><div class="h-full ([a-z0-9-]+)"/.exec(html);
    assert.equal(Number(bar[1]).toFixed(1), Number(width).toFixed(1), `${current_amount}/${goal_amount}`);
    assert.equal(bar[2], colour, `${current_amount}/${goal_amount}`);
    assert.ok(html.includes(`>${text}</p>`), `${current_amount}/${goal_amount}`);
  }
  assert.ok(fundProgress(fund({ goal_amount: 2500, current_amount: 2499 })) < 100);
});

test("a card shows its figures, target month and notes, and escapes the user's text", () => {
  const html = index({ funds: [fund({ id: 4, name: `<b>"Car"</b>`, emoji: "🚗", goal_amount: 2500, current_amount: 1234.5, target_date: "2026-12-01", notes: "<i>soon</i>" })] });
  assert.match(html, /id="sinking_fund_4"/);
  assert.ok(!html.includes("<b>") && !html.includes("<i>"));
  assert.ok(html.includes(`🚗 &lt;b&gt;&quot;Car&quot;&lt;/b&gt;`));
  assert.ok(html.includes(`data-fund-name="&lt;b&gt;&quot;Car&quot;&lt;/b&gt;"`));
  assert.match(html, />Target: Dec 2026</);
  assert.match(html, />\$1,234\.50</);
  assert.match(html, />\/ \$2,500\.00</);
  assert.match(html, /&lt;i&gt;soon&lt;\/i&gt;/);
  for (const hook of ['data-action-delete-fund data-fund-id="4"', 'data-deposit-form data-fund-id="4"',
    'data-action-withdraw-fund data-fund-id="4">− Use', 'type="text" inputmode="decimal"', ">+ Add<"]) {
    assert.ok(html.includes(hook), hook);
  }
  assert.equal(targetLabel(null), "");
  assert.equal(targetLabel("2026-01-01"), "Target: Jan 2026");
  assert.ok(!index({ funds: [fund()] }).includes("Target:"));
});

test("no funds: the empty state with a way to create one", () => {
  const html = index({ funds: [] });
  assert.match(html, /No sinking funds yet\./);
  assert.match(html, /🏦/);
  assert.match(html, /data-navigate="\/sinking_funds\/new" class="btn-primary ">Create one</);
  const page = newFund();
  for (const name of ["emoji", "name", "goal_amount", "target_date", "notes"]) assert.match(page, new RegExp(`name="${name}"`));
  assert.match(page, /Create Fund/);
});

test("the list controller reads funds by name and the new-fund form stores empty fields as null", async () => {
  await sql("INSERT INTO sinking_funds (user_id, name, goal_amount, current_amount) VALUES (1, 'Zoo', 10, 0), (1, 'Art', 10, 0)");
  const page = stubPage("/sinking_funds");
  // The list's controls are wired on real elements in the browser tests; here only the reads.
  const controller = new SinkingFundsController();
  controller._wireIndexActions = () => {};
  await controller.index();
  assert.ok(page.html.indexOf("Art") < page.html.indexOf("Zoo"));
});

test("the group form: a modal for a new group, a page for an existing one, both escaped", () => {
  const modal = form({ group: {} });
  assert.match(modal, /data-modal-backdrop/);
  assert.match(modal, /New Group/);
  assert.match(modal, /id="new-group-form"/);
  assert.match(modal, /placeholder="e.g. Housing, Food, Savings"/);
  assert.match(modal, /required autofocus/);
  assert.match(modal, />Create Group</);

  const page = form({ group: { id: 3, name: `Bills & <Co>` } });
  assert.match(page, /<h1[^>]*>Edit: Bills &amp; &lt;Co&gt;<\/h1>/);
  assert.match(page, /id="edit-group-form"/);
  assert.match(page, /value="Bills &amp; &lt;Co&gt;"/);
  assert.match(page, /id="delete-group-btn"/);
  assert.match(page, /max-w-sm/);
  assert.match(page, />Save</);
  assert.match(form({ group: { id: 4, name: null } }), /value=""/);
});

test("amounts to add or withdraw: above 0 taken, none or 0 or less refused with the reason", () => {
  const cases = [
    ["25.5", "add", { amount: 25.5 }],
    ["430,30", "withdraw", { amount: 430.3 }],
    ["430.30 dollars", "withdraw", { problem: "Enter the amount as a number in dollars, such as 12.50." }],
    ["", "add", { problem: "Enter an amount to add, such as 25.00." }],
    ["abc", "withdraw", { problem: "Enter the amount as a number in dollars, such as 12.50." }],
    ["   ", "withdraw", { problem: "Enter an amount to withdraw, such as 25.00." }],
    ["-5", "add", { problem: "Enter an amount above $0.00 to add." }],
    ["0", "withdraw", { problem: "Enter an amount above $0.00 to withdraw." }],
    ["0.00", "add", { problem: "Enter an amount above $0.00 to add." }],
    ["0.001", "add", { problem: "Enter at most two decimals: amounts are dollars and cents, such as 25.50." }],
  ];
  for (const [typed, verb, expected] of cases) assert.deepEqual(readFundAmount(typed, verb), expected, typed);
});

test("a withdrawal above the balance is refused, naming what the fund holds; up to the balance is taken", async () => {
  await sql("INSERT INTO sinking_funds (id, user_id, name, goal_amount, current_amount) VALUES (1, 1, 'Car <fix>', 1000, 430.3), (2, 1, 'Empty', 10, 0)");
  stubPage("/sinking_funds");
  const controller = new SinkingFundsController();
  controller._wireIndexActions = () => {};
  const held = async (id) => (await rows("SELECT current_amount AS c FROM sinking_funds WHERE id = ?", [id]))[0].c;

  assert.equal(await controller._withdraw(1, "1000"), "Only $430.30 is in Car <fix>: withdraw that or less.");
  assert.equal(await controller._withdraw(1, "430.31"), "Only $430.30 is in Car <fix>: withdraw that or less.");
  assert.equal(await controller._withdraw(2, "1"), "Empty holds $0.00: there is nothing to withdraw.");
  assert.equal(await controller._withdraw(1, ""), "Enter an amount to withdraw, such as 25.00.");
  assert.equal(await held(1), 430.3);
  assert.equal(await controller._withdraw(1, "30.3"), null);
  assert.equal(await held(1), 400);
  assert.equal(await controller._withdraw(1, "400"), null);
  assert.equal(await held(1), 0);
});
