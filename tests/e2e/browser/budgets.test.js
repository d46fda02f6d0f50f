// The budgeting screens in headless Chromium, on the browser target's real WASM store.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { withPage, closeAll, pageSql as sql, pageRun as run } from "../../support/browser.js";

after(closeAll);
const ARTEFACTS = new URL("../../../test-results/", import.meta.url);

// Signed in, so the start-up gate lets the app open; then the app's own boot.
async function open(context, page, url, path) {
  await context.addInitScript(() => {
    if (!localStorage.getItem("qvx_token")) localStorage.setItem("qvx_token", "budget-test");
  });
  await page.goto(url(path));
  await page.waitForSelector("#app-nav");
  await page.waitForFunction(() => !document.querySelector("#main-content")?.textContent.includes("Loading…"));
}

async function insert(page, table, row) {
  const keys = Object.keys(row);
  await run(page, `INSERT INTO ${table} (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`, Object.values(row));
  return (await sql(page, `SELECT MAX(id) AS id FROM ${table}`))[0].id;
}
async function anAccount(page) {
  const item = await insert(page, "plaid_items", { user_id: 1, institution_name: "Bank" });
  return insert(page, "accounts", { plaid_item_id: item, plaid_account_id: "a1", name: "Checking" });
}
const goTo = (page, path) => page.evaluate((p) => import("/js/router.js").then((r) => r.navigate(p)), path);
const currentMonth = (page) => page.evaluate(() => import("slabwork-js").then((k) => k.currentMonth()));
const tileText = (page, label) =>
  page.$$eval("#main-content .grid > div", (cells, l) => cells.map((c) => c.textContent).find((t) => t.includes(l)), label);

// Answers the next page dialog and hands back its message.
function answerDialog(page, reply) {
  return new Promise((resolve) => {
    page.once("dialog", async (d) => {
      const message = d.message();
      if (reply === false) await d.dismiss();
      else await d.accept(typeof reply === "string" ? reply : undefined);
      resolve(message);
    });
  });
}

test("month budget: new group and category, inline edit of the plan, drawer, delete from the row", async () => {
  await withPage(async ({ page, context, url, logs }) => {
    await open(context, page, url, "/budgets");
    const month = await currentMonth(page);
    await page.waitForURL(url(`/budgets/${month}`));

    // A new group returns to the current month with an empty card.
    await page.click("text=+ New Group");
    await page.fill("#new-group-form [name=name]", "Bills");
    await page.click("#new-group-form [type=submit]");
    const card = page.locator("[id^=group_]", { hasText: "Bills" });
    await card.locator("text=No categories yet.").waitFor();
    assert.equal(await page.locator("#modal").innerHTML(), "");

    // A category in it, from the group's header.
    await card.locator("text=+ Category").click();
    await page.fill("#new-category-form [name=name]", "Rent <b>");
    await page.fill("#new-category-form [name=planned_amount]", "100");
    await page.click("#new-category-form [type=submit]");
    const row = page.locator("[id^=budget_category_]");
    await row.waitFor();
    assert.equal(await page.locator("#modal").innerHTML(), "");
    assert.match(await row.textContent(), /Rent <b>/);
    assert.match(await tileText(page, "To Assign"), /-\$100\.00/);

    // Some spending, so that Left differs from the plan; drawn afresh.
    const [{ id: catId }] = await sql(page, "SELECT id FROM budget_categories");
    const acct = await anAccount(page);
    await insert(page, "transactions", { account_id: acct, name: "Landlord", amount: 40, date: "2024-01-05", budget_category_id: catId });
    const fresh = async () => {
      await page.evaluate(() => { document.querySelector("[id^=budget_category_]").dataset.seen = "1"; });
      await goTo(page, `/budgets/${month}`);
      await page.waitForFunction(() => document.querySelector("[id^=budget_category_]:not([data-seen])"));
    };
    await fresh();

    // Count the updates the row makes.
    await page.evaluate(async () => {
      const { BudgetCategory } = await import("/js/mvc/models/budget_category.js");
      const update = BudgetCategory.update.bind(BudgetCategory);
      window.__updates = 0;
      BudgetCategory.update = (...args) => (window.__updates++, update(...args));
    });
    const figure = row.locator("[data-budget-category-target=planned]");
    const field = row.locator("[data-budget-category-target=input]");
    const stored = async () => (await sql(page, "SELECT planned_amount FROM budget_categories"))[0].planned_amount;
    // What the screen shows of the row and the month.
    const figures = async () => ({
      planned: await figure.textContent(),
      left: await row.locator("[data-budget-category-left]").innerText(),
      leftRed: /text-red-600/.test(await row.locator("[data-budget-category-left]").getAttribute("class")),
      bar: await row.locator("[role=progressbar]").count() ? await row.locator("[role=progressbar]").getAttribute("aria-valuenow") : null,
      assigned: await tileText(page, "Assigned"),
      toAssign: await tileText(page, "To Assign"),
    });
    assert.deepEqual(await figures(), { planned: "$100.00", left: "$60.00", leftRed: false, bar: "40",
      assigned: "Assigned$100.00", toAssign: "To Assign-$100.00" });

    // Enter saves once; the row's Left and bar and the month's tiles follow, as a fresh load draws them.
    await figure.click();
    assert.ok(await field.isVisible());
    await field.fill("12.35");
    await field.press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-budget-category-target=planned]").textContent === "$12.35");
    assert.ok(await figure.isVisible());
    assert.ok(!(await field.isVisible()));
    assert.equal(await stored(), 12.35);
    assert.equal(await page.evaluate(() => window.__updates), 1);
    const edited = await figures();
    assert.deepEqual(edited, { planned: "$12.35", left: "-$27.65", leftRed: true, bar: "100",
      assigned: "Assigned$12.35", toAssign: "To Assign-$12.35" });
    // The Income tile, drawn again with the others, still opens its list.
    await page.click("#income-modal-btn");
    await page.locator("#modal [role=dialog]").waitFor();
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.querySelector("#modal").innerHTML === "");
    await fresh();
    assert.deepEqual(await figures(), edited);

    // A blank, letters and a negative
    // amount are refused with the reason, by Enter or by leaving the field; the plan stays.
    const line = row.locator("[data-save-error]");
    for (const [typed, leave, message] of [
      ["", "Enter", "Enter the planned amount as a number, such as 12.35."],
      ["abc", "blur", "Enter the amount as a number in dollars, such as 12.50."],
      ["-50", "Enter", "The planned amount can't be below $0.00."],
    ]) {
      await figure.click();
      await field.fill("");
      await field.pressSequentially(typed);
      if (leave === "Enter") await field.press("Enter");
      else await page.click("h1");
      await line.waitFor();
      assert.equal(await line.textContent(), message, typed);
      assert.ok(await field.isVisible(), typed);
      assert.equal(await figure.textContent(), "$12.35", typed);
      await field.press("Escape");
      assert.equal(await line.count(), 0);
    }
    assert.equal(await stored(), 12.35);
    assert.equal(await page.evaluate(() => window.__updates), 1);
    assert.deepEqual(await figures(), edited);

    // Escape, then a click elsewhere: nothing saved.
    await figure.click();
    await field.fill("999");
    await field.press("Escape");
    await page.click("h1");
    assert.equal(await figure.textContent(), "$12.35");
    assert.equal(await stored(), 12.35);
    assert.equal(await page.evaluate(() => window.__updates), 1);

    // A focus loss saves too; back to 0, the row draws no bar.
    await figure.click();
    assert.equal(await field.inputValue(), "12.35", "the field starts from the saved amount");
    await field.fill("0");
    await page.click("h1");
    await page.waitForFunction(() => document.querySelector("[data-budget-category-target=planned]").textContent === "$0.00");
    assert.equal(await stored(), 0);
    assert.equal((await figures()).bar, null);

    // The drawer reads the category's transactions once and toggles.
    const drawer = row.locator("[data-budget-category-target=drawer]");
    await row.locator("text=Rent <b>").click();
    await drawer.locator("text=1 transaction").waitFor();
    assert.match(await drawer.textContent(), /LANDLORD|Landlord/i);
    assert.match(await drawer.textContent(), /\$40\.00 spent/);
    assert.match(await row.locator("[data-budget-category-target=chevron]").getAttribute("class"), /rotate-90/);
    await row.locator("text=Rent <b>").click();
    assert.ok(!(await drawer.isVisible()));
    assert.doesNotMatch(await row.locator("[data-budget-category-target=chevron]").getAttribute("class"), /rotate-90/);

    // Delete from the row: the name without quotes and what it holds; No keeps it, Yes removes it.
    await row.hover();
    let asked = answerDialog(page, false);
    await row.locator("button", { hasText: "✕" }).click();
    assert.equal(await asked, "Delete Rent <b>? It holds 1 transaction. It becomes unassigned, to be assigned again.");
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budget_categories"))[0].n, 1);
    asked = answerDialog(page, true);
    await row.locator("button", { hasText: "✕" }).click();
    assert.equal(await asked, "Delete Rent <b>? It holds 1 transaction. It becomes unassigned, to be assigned again.");
    await card.locator("text=No categories yet.").waitFor();
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budget_categories"))[0].n, 0);
    assert.deepEqual(logs.filter((l) => l.startsWith("pageerror") || l.startsWith("error")), []);
  });
});

test("copy from the previous month fills the month once, also across Back and Forward", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/budgets/2025-02");
    const group = await insert(page, "category_groups", { name: "Home", position: 0 });
    const jan = await insert(page, "budgets", { user_id: 1, month: "2025-01-01", total_income: 0 });
    await insert(page, "budget_categories", { budget_id: jan, category_group_id: group, name: "Rent", planned_amount: 900 });
    await insert(page, "budget_categories", { budget_id: jan, category_group_id: group, name: "Power", planned_amount: 80 });
    await goTo(page, "/budgets/2025-02");

    await page.click("text=Copy from January 2025");
    await page.waitForFunction(() => document.querySelectorAll("[id^=budget_category_]").length === 2);
    assert.equal(page.url(), url("/budgets/2025-02"));
    assert.equal(await page.locator("text=Copy from").count(), 0);
    assert.match(await tileText(page, "Assigned"), /\$980\.00/);

    // The rows already shown prove nothing: wait for the month that each move draws afresh.
    const drawnAfter = async (move) => {
      await page.evaluate(() => document.querySelectorAll("[id^=budget_category_]").forEach((r) => { r.dataset.seen = "1"; }));
      await move();
      await page.waitForFunction(() => document.querySelector("[id^=budget_category_]")
        && !document.querySelector("[id^=budget_category_][data-seen]"));
      assert.equal(await page.locator("[id^=budget_category_]").count(), 2);
    };
    await drawnAfter(() => page.goBack());
    await drawnAfter(() => page.goForward());
    const feb = await sql(page, "SELECT COUNT(*) AS n FROM budget_categories bc JOIN budgets b ON b.id = bc.budget_id WHERE b.month = '2025-02-01'");
    assert.equal(feb[0].n, 2);

    // The month select and the neighbour links move between months.
    await page.selectOption("#budget-month-select", "2024-12");
    await page.waitForURL(url("/budgets/2024-12"));
    // November has no budget: no copy link, but a note saying so, also when the copy is asked by its address.
    await page.locator("text=Nothing to copy: November 2024 has no categories").waitFor();
    assert.equal(await page.locator("text=Copy from").count(), 0);
    await goTo(page, "/budget_categories/copy_from?month=2024-12&from_month=2024-11");
    await page.locator("#main-content [data-nothing-to-copy]", { hasText: "Nothing to copy: November 2024 has no categories" }).waitFor();
    await page.click("#main-content >> text=Cancel");
    await page.waitForURL(url("/budgets/2024-12"));
    await page.locator("text=Nothing to copy: November 2024 has no categories").waitFor();
    await page.click("a[aria-label='Next month']");
    await page.waitForURL(url("/budgets/2025-01"));
  });
});

test("a group made while another month is shown returns to that month, and its first category is that month's", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/budgets/2027-01");
    await page.locator("text=Nothing to copy: December 2026 has no categories").waitFor();
    await page.click("text=+ New Group");
    await page.fill("#new-group-form [name=name]", "Travel");
    await page.click("#new-group-form [type=submit]");
    await page.waitForURL(url("/budgets/2027-01"));
    const card = page.locator("[id^=group_]", { hasText: "Travel" });
    await card.locator("text=No categories yet.").waitFor();

    await card.locator("text=+ Category").click();
    await page.fill("#new-category-form [name=name]", "Flights");
    await page.fill("#new-category-form [name=planned_amount]", "300");
    await page.click("#new-category-form [type=submit]");
    await card.locator("[id^=budget_category_]").waitFor();
    assert.equal(page.url(), url("/budgets/2027-01"));
    assert.match(await tileText(page, "Assigned"), /\$300\.00/);
    assert.deepEqual(await sql(page, "SELECT b.month FROM budget_categories bc JOIN budgets b ON b.id = bc.budget_id"),
      [{ month: "2027-01-01" }]);

    // Closing the modal without creating goes back to the month it was opened from too.
    await page.click("text=+ New Group");
    await page.waitForSelector("#new-group-form");
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.getElementById("modal").innerHTML === "");
    assert.equal(page.url(), url("/budgets/2027-01"));
  });
});

test("category and group edit pages rename, and delete after a quoted question", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/");
    const month = await currentMonth(page);
    const a = await insert(page, "category_groups", { name: "Food", position: 0 });
    const b = await insert(page, "category_groups", { name: "Bills", position: 0 });
    const budget = await insert(page, "budgets", { user_id: 1, month: "2025-03-01", total_income: 0 });
    const cat = await insert(page, "budget_categories", { budget_id: budget, category_group_id: a, name: "Snacks", planned_amount: 20 });

    await goTo(page, `/budget_categories/${cat}/edit`);
    await page.waitForSelector("#edit-category-form");
    await page.fill("#edit-category-form [name=name]", "Treats");
    await page.fill("#edit-category-form [name=emoji]", "🍩");
    await page.selectOption("#edit-category-form [name=category_group_id]", String(b));
    await page.click("#edit-category-form [type=submit]");
    await page.waitForURL(url("/budgets/2025-03"));
    await page.locator(`#group_${b} >> text=Treats`).waitFor();

    await goTo(page, `/budget_categories/${cat}/edit`);
    await page.waitForSelector("#delete-category-btn");
    const asked = answerDialog(page, true);
    await page.click("#delete-category-btn");
    assert.equal(await asked, 'Delete "Treats"?');
    await page.waitForURL(url("/budgets/2025-03"));
    // Drawn before moving on: a slower earlier dispatch would draw over the next page.
    await page.locator(`#group_${b} >> text=No categories yet.`).waitFor();
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budget_categories"))[0].n, 0);

    // Groups: the edit page returns to the current month; deleting asks with quotes.
    await goTo(page, `/category_groups/${a}/edit`);
    await page.waitForSelector("#edit-group-form");
    await page.fill("#edit-group-form [name=name]", "Groceries & <More>");
    await page.click("#edit-group-form [type=submit]");
    await page.waitForURL(url(`/budgets/${month}`));
    await page.locator(`#group_${a} h2`, { hasText: "Groceries & <More>" }).waitFor();
    // Ordered by name: Bills before Groceries.
    const order = await page.$$eval("[id^=group_] h2", (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(order, ["Bills", "Groceries & <More>"]);

    await goTo(page, `/category_groups/${a}/edit`);
    await page.waitForSelector("#delete-group-btn");
    const askedGroup = answerDialog(page, true);
    await page.click("#delete-group-btn");
    assert.equal(await askedGroup, 'Delete "Groceries & <More>"?');
    await page.waitForURL(url(`/budgets/${month}`));
    await page.waitForFunction(() => document.querySelectorAll("[id^=group_]").length === 1);

    // Closing the new-group modal by its backdrop goes back to the month it was opened on.
    // (Its link is clicked once March is drawn, not the one of the month shown before.)
    await goTo(page, "/budgets/2025-03");
    await page.click('a[data-navigate="/category_groups/new?month=2025-03"]');
    await page.waitForSelector("#new-group-form");
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.getElementById("modal").innerHTML === "");
    assert.equal(page.url(), url("/budgets/2025-03"));
    assert.equal(await page.locator("#modal").innerHTML(), "");
  });
});

test("a category page loads 30 transactions, then the rest on scrolling", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/");
    const group = await insert(page, "category_groups", { name: "G", position: 0 });
    const budget = await insert(page, "budgets", { user_id: 1, month: "2025-03-01", total_income: 0 });
    const cat = await insert(page, "budget_categories", { budget_id: budget, category_group_id: group, name: "Fun", planned_amount: 0 });
    const acct = await anAccount(page);
    await page.evaluate(async ([acct, cat]) => {
      const { dbRun } = await import("/js/db.js");
      for (let i = 0; i < 45; i++) {
        await dbRun("INSERT INTO transactions (account_id, name, amount, date, budget_category_id) VALUES (?, ?, ?, ?, ?)",
          [acct, `T${i}`, 2, `2025-03-${String((i % 28) + 1).padStart(2, "0")}`, cat]);
      }
    }, [acct, cat]);

    await goTo(page, `/budget_categories/${cat}`);
    await page.waitForSelector("#tx-count");
    assert.equal(await page.textContent("#tx-count"), "1–30 of 45");
    assert.equal(await page.locator("#transactions-list > div").count(), 30);
    assert.match(await page.textContent("#main-content .card-header"), /\$90\.00 spent/);

    await page.locator("#scroll-sentinel").scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector("#tx-count").textContent === "1–45 of 45");
    assert.equal(await page.locator("#transactions-list > div").count(), 45);
    assert.equal(await page.locator("#scroll-sentinel").count(), 0);
    await page.click("text=← Budget");
    await page.waitForURL(url("/budgets/2025-03"));
  });
});

test("sinking funds: create, deposit, refusals of bad amounts and overdrafts, withdraw all, delete after confirming", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/sinking_funds");
    await page.locator("text=No sinking funds yet.").waitFor();
    await page.click("text=+ New Fund");
    await page.waitForSelector("#new-fund-form");
    await page.fill("#new-fund-form [name=name]", 'Trip "<Rome>"');
    await page.fill("#new-fund-form [name=goal_amount]", "200");
    await page.fill("#new-fund-form [name=target_date]", "2026-12-15");
    await page.click("#new-fund-form [type=submit]");
    await page.waitForURL(url("/sinking_funds"));
    const card = page.locator("[id^=sinking_fund_]");
    await card.waitFor();
    assert.match(await card.textContent(), /Trip "<Rome>"/);
    assert.match(await card.textContent(), /Target: Dec 2026/);
    const [stored] = await sql(page, "SELECT emoji, notes, goal_amount, current_amount, user_id FROM sinking_funds");
    assert.deepEqual(stored, { emoji: null, notes: null, goal_amount: 200, current_amount: 0, user_id: 1 });

    const amountOf = async () => (await sql(page, "SELECT current_amount AS c FROM sinking_funds"))[0].c;
    const historyLength = await page.evaluate(() => history.length);

    // Deposits redraw the list in place.
    await card.locator("input[name=amount]").fill("50");
    await card.locator("text=+ Add").click();
    await page.waitForFunction(() => document.querySelector("[id^=sinking_fund_]").textContent.includes("25% funded"));
    assert.equal(await amountOf(), 50);
    await card.locator("text=+ Add").click(); // empty field: nothing
    assert.equal(await amountOf(), 50);

    // "+ Add" without an amount, or with one the field's minimum refuses, says why; nothing is added.
    const line = card.locator("[data-save-error]");
    for (const [typed, message] of [
      ["", "Enter an amount to add, such as 25.00."],
      ["-5", "Enter an amount above $0.00 to add."],
      ["1.234", "Enter at most two decimals: amounts are dollars and cents, such as 25.50."],
    ]) {
      await card.locator("input[name=amount]").fill(typed);
      await card.locator("text=+ Add").click();
      await line.waitFor();
      assert.equal(await line.textContent(), message, typed);
      await page.evaluate(() => document.querySelector("[data-save-error]").remove());
    }
    assert.equal(await amountOf(), 50);

    // Withdrawals ask by prompt: a cancelled one changes nothing and says nothing; no amount,
    // 0 or less, or more than the fund holds is refused with the reason, the balance unchanged.
    const withdraw = async (reply) => {
      const asked = answerDialog(page, reply);
      await card.locator("text=− Use").click();
      assert.equal(await asked, "Amount to withdraw:");
    };
    await withdraw(false);
    assert.equal(await line.count(), 0);
    for (const [reply, message] of [
      ["", "Enter an amount to withdraw, such as 25.00."],
      ["abc", "Enter the amount as a number in dollars, such as 12.50."],
      ["-3", "Enter an amount above $0.00 to withdraw."],
      ["80", 'Only $50.00 is in Trip "<Rome>": withdraw that or less.'],
    ]) {
      await withdraw(reply);
      await page.waitForFunction((m) => document.querySelector("[data-save-error]")?.textContent === m, message);
      assert.equal(await amountOf(), 50, reply);
    }
    // All of it may be taken; the refusal line goes with the redraw.
    await withdraw("50");
    await page.waitForFunction(() => document.querySelector("[id^=sinking_fund_] .text-2xl").textContent === "$0.00");
    assert.equal(await amountOf(), 0);
    assert.equal(await line.count(), 0);
    assert.equal(await page.evaluate(() => history.length), historyLength);

    let question = answerDialog(page, false);
    await card.locator("[data-action-delete-fund]").click();
    assert.equal(await question, 'Delete "Trip "<Rome>""?');
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM sinking_funds"))[0].n, 1);
    question = answerDialog(page, true);
    await card.locator("[data-action-delete-fund]").click();
    await question;
    await page.locator("text=No sinking funds yet.").waitFor();
  });
});

test("failures: a failed save keeps the field open, a failed drawer read retries, the income modal", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/");
    const group = await insert(page, "category_groups", { name: "G", position: 0 });
    const budget = await insert(page, "budgets", { user_id: 1, month: "2025-02-01", total_income: 0 });
    await insert(page, "budget_categories", { budget_id: budget, category_group_id: group, name: "Fun", planned_amount: 10 });
    const acct = await anAccount(page);
    await insert(page, "transactions", { account_id: acct, name: "Wage", merchant_name: "<Acme>", amount: -500, date: "2025-02-28", is_income: 1 });
    await goTo(page, "/budgets/2025-02");
    const row = page.locator("[id^=budget_category_]");
    await row.waitFor();

    // The next update and the next drawer read fail once.
    await page.evaluate(async () => {
      const { BudgetCategory } = await import("/js/mvc/models/budget_category.js");
      const { Transaction } = await import("/js/mvc/models/transaction.js");
      for (const [model, name] of [[BudgetCategory, "update"], [Transaction, "forBudgetCategory"]]) {
        const real = model[name].bind(model);
        let failed = false;
        model[name] = (...args) => (failed ? real(...args) : ((failed = true), Promise.reject(new Error("disk <full>"))));
      }
    });
    const figure = row.locator("[data-budget-category-target=planned]");
    const field = row.locator("[data-budget-category-target=input]");
    await figure.click();
    await field.fill("42");
    const failure = page.waitForEvent("console", (m) => m.text().includes("[budget_category] save failed"));
    await field.press("Enter");
    await failure;
    assert.ok(await field.isVisible());
    assert.equal(await field.inputValue(), "42");
    assert.equal(await figure.textContent(), "$10.00");
    assert.equal(await row.locator("[data-save-error]").textContent(), "Save failed: disk <full>");
    await field.press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-budget-category-target=planned]").textContent === "$42.00");
    assert.equal(await row.locator("[data-save-error]").count(), 0);

    const drawer = row.locator("[data-budget-category-target=drawer]");
    await row.locator("text=Fun").click();
    await drawer.locator("text=Error: disk <full>").waitFor();
    assert.equal(await drawer.getAttribute("data-loaded"), null);
    await row.locator("text=Fun").click(); // close
    await row.locator("text=Fun").click(); // reads again
    await drawer.locator("text=No transactions this month.").waitFor();
    assert.equal(await drawer.getAttribute("data-loaded"), "1");

    // The Income tile opens the month's income list; the backdrop closes it.
    assert.match(await tileText(page, "Income"), /\$500\.00/);
    await page.click("#income-modal-btn");
    const modal = page.locator("#modal [role=dialog]");
    await modal.waitFor();
    assert.match(await modal.textContent(), /Income — February 2025/);
    assert.match(await modal.textContent(), /1 transaction · \$500\.00 total/);
    assert.match(await modal.textContent(), /<Acme>/);
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.querySelector("#modal").innerHTML === "");
    assert.equal(page.url(), url("/budgets/2025-02"));
  });
});

test("a store that refuses writes: the new-fund form says so, keeps what was typed, and saves on retry", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/sinking_funds/new");
    await page.fill("#new-fund-form [name=name]", "Roof");
    await page.fill("#new-fund-form [name=goal_amount]", "900");
    await page.fill("#new-fund-form [name=notes]", "before winter");
    // The worker's one connection turns read-only: every write fails in SQLite itself.
    await run(page, "PRAGMA query_only = 1");
    await page.click("#new-fund-form [type=submit]");
    const line = page.locator("#new-fund-form [data-save-error]");
    await line.waitFor();
    assert.match(await line.textContent(), /^Save failed: .*readonly/i);
    assert.deepEqual(
      await page.$$eval("#new-fund-form [name]", (els) => els.map((e) => e.value)),
      ["", "Roof", "900", "", "before winter"],
    );
    assert.equal(new URL(page.url()).pathname, "/sinking_funds/new");

    await run(page, "PRAGMA query_only = 0");
    await page.click("#new-fund-form [type=submit]");
    await page.locator("#sinking_fund_1").waitFor();
    assert.deepEqual(await sql(page, "SELECT name, goal_amount, notes FROM sinking_funds"),
      [{ name: "Roof", goal_amount: 900, notes: "before winter" }]);
  });
});

const mainText = (page) => page.textContent("#main-content");
const backLink = (page) => page.getAttribute("#main-content a[data-navigate]", "data-navigate");

test("routes with missing ids and keys say what was not found, with a link back, on a full load and in-app", async () => {
  const cases = [
    ["/budget_categories/999999/edit", "No budget category with id 999999", "/budgets"],
    ["/budget_categories/999999", "No budget category with id 999999", "/budgets"],
    ["/category_groups/999999/edit", "No category group with id 999999", "/budgets"],
    ["/budgets/abc", "Not a month: abc (expected YYYY-MM)", "/budgets"],
    ["/budgets/%3Cb%3E", "Not a month: <b> (expected YYYY-MM)", "/budgets"],
    ["/budget_categories/copy_from?month=abc&from_month=2025-01", "Not a month: abc (expected YYYY-MM)", "/budgets"],
    ["/budget_categories/copy_from", "No month given (expected YYYY-MM)", "/budgets"],
    ["/budget_categories/copy_from?month=2025-02", "No month given (expected YYYY-MM)", "/budgets/2025-02"],
  ];
  await withPage(async ({ page, context, url }) => {
    for (const [path, text, back] of cases) {
      await open(context, page, url, path);
      assert.equal(await mainText(page), `${text}← Budget`, `full load of ${path}`);
      assert.equal(await backLink(page), back, path);
    }
    // In-app, each replaces the screen before it, whichever it was.
    for (const [path, text] of cases) {
      await goTo(page, "/sinking_funds");
      await page.locator("#main-content h1", { hasText: "Sinking Funds" }).waitFor();
      await goTo(page, path);
      await page.waitForFunction((t) => document.querySelector("#main-content").textContent.startsWith(t), text);
      assert.equal(await page.locator("#main-content h1").count(), 0, path);
    }
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budgets"))[0].n, 0);
    await page.click("#main-content a[data-navigate]");
    await page.locator("#main-content h1", { hasText: "Budget" }).waitFor();
  });
});

test("a modal route reloaded draws its page underneath; a new category without a budget says so in the modal", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/");
    const group = await insert(page, "category_groups", { name: "Food", position: 0 });
    const budget = await insert(page, "budgets", { user_id: 1, month: "2025-03-01", total_income: 0 });
    const month = await currentMonth(page);

    await open(context, page, url, "/category_groups/new");
    await page.locator("#modal #new-group-form").waitFor();
    await page.locator("#main-content h1", { hasText: "Budget" }).waitFor();
    assert.equal(await page.inputValue("#budget-month-select"), month);

    await open(context, page, url, `/budget_categories/new?budget_id=${budget}&category_group_id=${group}`);
    await page.locator("#modal #new-category-form").waitFor();
    await page.locator(`#group_${group}`).waitFor();
    assert.equal(await page.inputValue("#budget-month-select"), "2025-03");

    await open(context, page, url, "/budget_categories/new");
    const dialog = page.locator("#modal [role=dialog]");
    assert.match(await dialog.locator("[role=alert]").first().textContent(), /No budget given for the new category/);
    await page.fill("#new-category-form [name=name]", "Typed");
    await page.click("#new-category-form [type=submit]");
    await dialog.locator("[data-save-error]", { hasText: "Save failed: No budget given for the new category" }).waitFor();
    assert.equal(await page.inputValue("#new-category-form [name=name]"), "Typed");
    assert.equal((await sql(page, "SELECT COUNT(*) AS n FROM budget_categories"))[0].n, 0);
  });
});

test("Back after a row delete leaves the page; quick month clicks end where the last click pointed", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/sinking_funds");
    const group = await insert(page, "category_groups", { name: "G", position: 0 });
    const budget = await insert(page, "budgets", { user_id: 1, month: "2025-03-01", total_income: 0 });
    for (const name of ["One", "Two"]) {
      await insert(page, "budget_categories", { budget_id: budget, category_group_id: group, name, planned_amount: 1 });
    }
    await goTo(page, "/budgets/2025-03");
    await page.locator("[id^=budget_category_]").first().waitFor();
    const length0 = await page.evaluate(() => history.length);

    const question = answerDialog(page, true);
    await page.locator("[id^=budget_category_]", { hasText: "One" }).hover();
    await page.locator("[id^=budget_category_]", { hasText: "One" }).locator("[aria-label^=Delete]").click();
    await question;
    await page.waitForFunction(() => document.querySelectorAll("[id^=budget_category_]").length === 1);
    assert.equal(await page.evaluate(() => history.length), length0);
    await page.goBack();
    await page.locator("#main-content h1", { hasText: "Sinking Funds" }).waitFor();
    await page.goForward();
    await page.locator("[id^=budget_category_]").waitFor();

    // Clicks while a month loads follow the link still shown: no entry twice, and
    // the screen, the select and the address agree at the end.
    const start = await page.evaluate(() => history.length);
    // The router's own dispatcher, keeping each load's promise so that the end of every one can be waited for.
    await page.evaluate(async () => {
      const [{ setDispatcher }, { dispatch }] = await Promise.all([
        import("/js/mvc/controllers/application_controller.js"),
        import("/js/router.js"),
      ]);
      window.__loads = [];
      setDispatcher((path) => { window.__loads.push(dispatch(path).catch(() => {})); });
    });
    for (let i = 0; i < 8; i++) await page.click("a[aria-label='Next month']", { noWaitAfter: true });
    await page.evaluate(async () => {
      for (let n = -1; n !== window.__loads.length; ) {
        n = window.__loads.length;
        await Promise.all(window.__loads);
      }
    });
    const end = await page.evaluate(() => ({ key: location.pathname.slice(9), shown: document.getElementById("budget-month-select").value, length: history.length }));
    assert.equal(end.shown, end.key);
    const [y, m] = end.key.split("-").map(Number);
    const monthsOn = (y - 2025) * 12 + (m - 3);
    assert.ok(monthsOn >= 1 && monthsOn <= 8, end.key);
    assert.equal(end.length - start, monthsOn);
  });
});

test("a month that finishes loading after a newer one neither draws nor wires onto it", async () => {
  await withPage(async ({ page, context, url }) => {
    await open(context, page, url, "/sinking_funds");
    // The first load of 2025-01 waits until released.
    await page.evaluate(async () => {
      const { Budget } = await import("/js/mvc/models/budget.js");
      const real = Budget.findOrCreateForMonth.bind(Budget);
      let release;
      window.__release = () => release?.();
      const gate = new Promise((ok) => { release = ok; });
      Budget.findOrCreateForMonth = async (month, user) => {
        if (month === "2025-01") await gate;
        return real(month, user);
      };
      // Which months' income lists are asked for: each Income listener asks at the click.
      const { Transaction } = await import("/js/mvc/models/transaction.js");
      const income = Transaction.incomeForMonth.bind(Transaction);
      window.__incomeAsked = [];
      Transaction.incomeForMonth = (month) => (window.__incomeAsked.push(month), income(month));
    });
    // As a navigation does, keeping the promise of January's load so that its end can be waited for.
    await page.evaluate(() => import("/js/router.js").then((r) => {
      history.pushState(null, "", "/budgets/2025-01");
      window.__january = r.dispatch("/budgets/2025-01");
    }));
    await goTo(page, "/budgets/2025-02");
    await page.waitForFunction(() => document.getElementById("budget-month-select")?.value === "2025-02");
    await page.evaluate(() => (window.__release(), window.__january));
    assert.equal(await page.inputValue("#budget-month-select"), "2025-02");
    // Only the February screen's listener answers its Income tile.
    await page.evaluate(() => { window.__incomeAsked = []; });
    await page.click("#income-modal-btn");
    await page.locator("#modal h2", { hasText: "Income — February 2025" }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__incomeAsked), ["2025-02"]);
  });
});

test("at 420 px a month with billion-dollar plans and a long group name scrolls no sideways; rows work by keyboard", async () => {
  await withPage(async ({ page, context, url }) => {
    await page.setViewportSize({ width: 420, height: 900 });
    await open(context, page, url, "/");
    const group = await insert(page, "category_groups", { name: "Household and recurring monthly obligations", position: 0 });
    const budget = await insert(page, "budgets", { user_id: 1, month: "2025-03-01", total_income: 0 });
    await insert(page, "budget_categories", { budget_id: budget, category_group_id: group, name: "Mortgage payments for the house", planned_amount: 1000000000 });
    await goTo(page, "/budgets/2025-03");
    const row = page.locator("[id^=budget_category_]");
    await row.waitFor();
    mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: new URL("budget-420px.png", ARTEFACTS).pathname, fullPage: true });
    const fit = await page.evaluate(() => {
      const de = document.documentElement;
      const header = document.querySelector(`[id^=group_] .card-header a:last-of-type`);
      return { scroll: de.scrollWidth, client: de.clientWidth, categoryLinkLines: Math.round(header.getBoundingClientRect().height / parseFloat(getComputedStyle(header).lineHeight)) };
    });
    assert.ok(fit.scroll <= fit.client, JSON.stringify(fit));
    assert.equal(fit.categoryLinkLines, 1);

    // Wide enough for every column: the toggle and the planned figure are buttons the keyboard reaches.
    await page.setViewportSize({ width: 1100, height: 900 });
    await page.focus("#main-content [id^=budget_category_] button[aria-expanded]");
    await page.keyboard.press("Enter");
    await row.locator("text=No transactions this month.").waitFor();
    assert.equal(await row.locator("button[aria-expanded]").getAttribute("aria-expanded"), "true");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.budgetCategoryTarget), "planned");
    await page.keyboard.press("Enter");
    await page.keyboard.type("12.5");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-budget-category-target=planned]").textContent === "$12.50");
    assert.equal((await sql(page, "SELECT planned_amount FROM budget_categories"))[0].planned_amount, 12.5);
    // The edit ended from the keyboard leaves the focus on the figure, for the next Enter or Tab.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.budgetCategoryTarget), "planned");
  });
});
