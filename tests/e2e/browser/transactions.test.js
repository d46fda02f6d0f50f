// The transaction screens end to end in headless Chromium, on the browser
// target's real WASM store: list, filters and paging, entry, card edits, splits.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { withPage, closeAll } from "../../support/browser.js";

after(closeAll);

// Past the start-up gate, with a store that holds the rows a test needs.
async function openApp(page, context, url, seed = []) {
  await context.addInitScript(() => localStorage.setItem("qvx_token", "test-token"));
  await page.goto(url("/"));
  await page.waitForSelector("#app-nav");
  await page.evaluate(async (statements) => {
    const { dbRun } = await import("/js/db.js");
    for (const [text, bind] of statements) await dbRun(text, bind);
  }, seed);
}

const go = (page, path) => page.evaluate(async (p) => (await import("/js/router.js")).navigate(p), path);
const query = (page, text, bind = []) =>
  page.evaluate(async ([t, b]) => (await import("/js/db.js")).dbExec(t, b), [text, bind]);
const cardCount = (page) => page.locator("#transactions-list > [data-transaction-id]").count();
const search = (page) => new URL(page.url()).search;

// The address changes before the screen is drawn again: mark the drawn list, then wait for a new one.
const mark = (page) => page.evaluate(() => { document.getElementById("transactions-list").dataset.seen = "1"; });
const redrawn = (page) => page.waitForFunction(() => {
  const list = document.getElementById("transactions-list");
  return list && !list.dataset.seen;
});

// One bank with one account, a December budget with two categories.
const BASE = [
  ["INSERT INTO plaid_items (id, user_id, institution_name) VALUES (1, 1, 'First Bank')", []],
  ["INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name, account_type, subtype) VALUES (1, 1, 'a1', 'Checking', 'depository', 'checking')", []],
  ["INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name, account_type, subtype) VALUES (2, 1, 'a2', 'Savings', 'depository', 'savings')", []],
  ["INSERT INTO category_groups (id, name, position) VALUES (1, 'Living', 0)", []],
  ["INSERT INTO budgets (id, user_id, month, total_income) VALUES (1, 1, '2025-12-01', 0)", []],
  ["INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (1, 1, 1, 'Food', 100)", []],
  ["INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (2, 1, 1, 'Fun', 50)", []],
];

function tx(id, name, date, amount, extra = {}) {
  const row = { id, account_id: 1, name, date, amount, ...extra };
  const keys = Object.keys(row);
  return [`INSERT INTO transactions (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`, keys.map((k) => row[k])];
}

test("list: 30 a page, the next loaded at the sentinel; filters live in the URL and in history", async () => {
  await withPage(async ({ page, context, url }) => {
    const seed = [...BASE];
    for (let i = 1; i <= 33; i++) seed.push(tx(i, `Shop ${i}`, `2025-12-${String((i % 28) + 1).padStart(2, "0")}`, i));
    seed.push(tx(40, "Coffee House", "2025-11-20", 4.5));
    seed.push(tx(41, "coffee beans", "2025-11-21", 9, { account_id: 2 }));
    seed.push(tx(42, "Salary", "2025-11-25", -1000, { is_income: 1 }));
    await context.clock.install();  // runs as the real one until paused below
    await openApp(page, context, url, seed);

    await go(page, "/transactions");
    await page.waitForSelector("#tx-count");
    assert.equal(await cardCount(page), 30);
    assert.equal(await page.textContent("#tx-count"), "1–30 of 36");
    // 35 unassigned (the income is not), whatever the filters later say.
    assert.equal((await page.textContent("a[href='/transactions/unassigned']")).trim(), "35 unassigned");
    assert.equal(await page.locator("[data-controller='plaid-sync']").count(), 0, "no item the service knows");

    await page.locator("#scroll-sentinel").scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.getElementById("tx-count").textContent === "1–36 of 36");
    assert.equal(await cardCount(page), 36);
    assert.equal(await page.locator("#scroll-sentinel").count(), 0);
    // Newest first; the income's shown amount is money in.
    const last = page.locator("#transactions-list > [data-transaction-id]").last();
    assert.equal(await last.getAttribute("data-transaction-id"), "40");
    const salary = page.locator("[data-transaction-id='42'] p.shrink-0");
    assert.equal(await salary.textContent(), "+$1,000.00");
    assert.match(await salary.getAttribute("class"), /text-green-600/);

    // Month and account submit at once, the search after a pause, the checkbox at once.
    const step = async (action, path, count) => {
      await mark(page);
      await action();
      await page.waitForURL(url(path));
      await redrawn(page);
      if (count) assert.equal(await page.textContent("#tx-count"), count, path);
    };
    await step(() => page.fill("input[name=month]", "2025-11"), "/transactions?month=2025-11", "1–3 of 3");
    await step(() => page.selectOption("select[name=account_id]", "1"), "/transactions?month=2025-11&account_id=1", "1–2 of 2");
    await step(() => page.selectOption("select[name=account_id]", ""), "/transactions?month=2025-11", "1–3 of 3");

    // Typing is one history step per pause; a change elsewhere takes the waiting search with it.
    // The page's clock stands still while keys go in, so the pause comes only when the test
    // moves the clock on, however slowly the keys arrive.
    const pause = await page.evaluate(async () => (await import("/js/controllers/auto_submit_controller.js")).AUTO_SUBMIT_DELAY_MS);
    const historyLength = () => page.evaluate(() => history.length);
    await page.clock.pauseAt(Date.now() + 1000);
    let steps = await historyLength();
    await step(async () => {
      await page.click("input[name=q]");
      await page.keyboard.type("be");
      await page.selectOption("select[name=account_id]", "2");
    }, "/transactions?month=2025-11&account_id=2&q=be", "1–1 of 1");
    await page.clock.runFor(pause * 2);
    assert.equal(await historyLength(), steps + 1);
    await step(() => page.selectOption("select[name=account_id]", ""), "/transactions?month=2025-11&q=be", "1–1 of 1");
    await step(async () => {
      await page.fill("input[name=q]", "");
      await page.clock.runFor(pause);
    }, "/transactions?month=2025-11", "1–3 of 3");

    steps = await historyLength();
    await step(async () => {
      await page.click("input[name=q]");
      await page.keyboard.type("COFF");
      await page.clock.runFor(pause - 1);
      assert.equal(await historyLength(), steps, "no search before the pause is over");
      await page.clock.runFor(1);
    }, "/transactions?month=2025-11&q=COFF", "1–2 of 2");
    await page.clock.runFor(pause * 2);
    assert.equal(await historyLength(), steps + 1);
    await page.clock.resume();
    // Still typing in the redrawn field.
    assert.equal(await page.evaluate(() => document.activeElement?.name), "q");
    assert.equal(await page.inputValue("input[name=q]"), "COFF");

    await step(() => page.check("#filter-unassigned"), "/transactions?month=2025-11&q=COFF&unassigned=1", "1–2 of 2");
    assert.equal(await page.isChecked("#filter-unassigned"), true);

    // Back re-renders from the URL alone.
    await step(() => page.goBack(), "/transactions?month=2025-11&q=COFF", "1–2 of 2");
    assert.equal(await page.isChecked("#filter-unassigned"), false);
    assert.equal(await page.inputValue("input[name=q]"), "COFF");
    assert.equal(await page.inputValue("input[name=month]"), "2025-11");

    // A value other than "1" applies nothing and leaves the box unchecked.
    await go(page, "/transactions?unassigned=yes&q=nothing-matches");
    await page.waitForFunction(() => document.getElementById("tx-count")?.textContent === "No results");
    assert.equal(await page.isChecked("#filter-unassigned"), false);
    assert.ok((await page.textContent("#transactions-list")).includes("No transactions found."));

    await step(() => page.click("text=Clear"), "/transactions", "1–30 of 36");

    // The unassigned page: its own paging, no filters.
    await page.click("a[href='/transactions/unassigned']");
    await page.waitForURL(url("/transactions/unassigned"));
    await page.waitForFunction(() => document.getElementById("tx-count")?.textContent === "1–30 of 35");
    assert.equal(await page.locator("#tx-filter-form").count(), 0);
    await page.locator("#scroll-sentinel").scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.getElementById("tx-count").textContent === "1–35 of 35");
    assert.equal(await page.locator("[data-transaction-id='42']").count(), 0);
  });
});

test("a next page that arrives after a redraw stays out of the new list", async () => {
  await withPage(async ({ page, context, url }) => {
    const seed = [...BASE];
    for (let i = 1; i <= 31; i++) seed.push(tx(i, `Shop ${i}`, "2025-12-05", i));
    await openApp(page, context, url, seed);
    // Each list's next page loads from a sentinel watch: keep each load's promise, so that its end can be waited for.
    await page.evaluate(() => {
      const Watch = window.IntersectionObserver;
      window.__pageLoads = [];
      window.IntersectionObserver = class extends Watch {
        constructor(callback, options) {
          super((...args) => { window.__pageLoads.push(Promise.resolve(callback(...args)).catch(() => {})); }, options);
        }
      };
    });
    await go(page, "/transactions");
    await page.waitForSelector("#scroll-sentinel");
    // Hold the old list's second page back until the screen has been drawn again.
    await page.evaluate(async () => {
      const { Paginator } = await import("/js/mvc/paginator.js");
      const next = Paginator.prototype.next;
      const gate = new Promise((r) => (window.__release = r));
      let held = false;
      Paginator.prototype.next = async function () {
        const rows = await next.call(this);
        if (rows.length === 1 && !held) {
          held = true;
          window.__held = true;
          await gate;
        }
        return rows;
      };
    });
    await page.locator("#scroll-sentinel").scrollIntoViewIfNeeded();
    await page.waitForFunction(() => window.__held === true);
    await go(page, "/transactions?q=Shop");
    await page.waitForURL(url("/transactions?q=Shop"));
    // The new list, scrolled to its end at once, loads its own second page.
    await page.waitForFunction(() => document.getElementById("tx-count")?.textContent === "1–31 of 31"
      && location.search === "?q=Shop");
    await page.evaluate(async () => {
      window.__release();
      for (let n = -1; n !== window.__pageLoads.length; ) {
        n = window.__pageLoads.length;
        await Promise.all(window.__pageLoads);
      }
    });
    const ids = await page.$$eval("#transactions-list > [data-transaction-id]", (els) => els.map((e) => e.dataset.transactionId));
    assert.equal(ids.length, 31);
    assert.equal(new Set(ids).size, 31);
    assert.equal(await page.textContent("#tx-count"), "1–31 of 31");
  });
});

test("Add Transaction stores an expense, a refund and income the right way round, Cash without an account", async () => {
  await withPage(async ({ page, context, url }) => {
    await openApp(page, context, url, BASE);
    await go(page, "/transactions");
    await page.click("text=+ Add Transaction");
    await page.waitForURL(url("/transactions/new"));
    await page.waitForSelector("#new-transaction-form");
    const today = await page.evaluate(() => {
      const d = new Date();
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    });
    assert.equal(await page.inputValue("input[name=date]"), today);

    await page.fill("input[name=date]", "2025-12-03");
    await page.fill("input[name=name]", "Lunch <b>");
    await page.fill("input[name=amount]", "-12.34");
    await page.selectOption("select[name=budget_category_id]", "2");
    await page.fill("textarea[name=notes]", "");
    await page.click("#new-transaction-form button[type=submit]");
    await page.waitForURL(url("/transactions"));
    await page.waitForSelector("#tx-count");

    // Choosing a category, then Income: the field hides and no category is stored.
    await go(page, "/transactions/new");
    await page.waitForSelector("#new-transaction-form");
    await page.fill("input[name=date]", "2025-12-01");
    await page.selectOption("select[name=budget_category_id]", "1");
    await page.check("input[value=income]");
    assert.equal(await page.isVisible("#new-tx-category"), false);
    await page.check("input[value=expense]");
    assert.equal(await page.isVisible("#new-tx-category"), true);
    await page.check("input[value=income]");
    await page.fill("input[name=name]", "Refund");
    await page.fill("input[name=amount]", "12.34");
    await page.selectOption("select[name=account_id]", "2");
    await page.click("#new-transaction-form button[type=submit]");
    await page.waitForURL(url("/transactions"));
    await page.waitForFunction(() => document.getElementById("tx-count")?.textContent === "1–2 of 2");

    const stored = await query(page, "SELECT name, amount, is_income, account_id, budget_category_id, notes FROM transactions ORDER BY id");
    const cash = await query(page, "SELECT id FROM accounts WHERE plaid_account_id = 'cash'");
    assert.equal(cash.length, 1);
    assert.deepEqual(stored, [
      { name: "Lunch <b>", amount: -12.34, is_income: 0, account_id: cash[0].id, budget_category_id: 2, notes: null },
      { name: "Refund", amount: -12.34, is_income: 1, account_id: 2, budget_category_id: null, notes: null },
    ]);
    const lunch = page.locator("#transactions-list > [data-transaction-id]").first();
    assert.equal(await lunch.locator("p.truncate").textContent(), "Lunch <b>");
    // Typed with a minus, the expense is a refund: money in, shown so.
    assert.equal(await lunch.locator("p.shrink-0").textContent(), "+$12.34");
    assert.match(await lunch.locator("p.shrink-0").getAttribute("class"), /text-green-600/);
    assert.match(await lunch.textContent(), /Cash/);
  });
});

test("entry: the local date at a fixed clock, the entered month's categories, refusals", async () => {
  const zones = [
    ["America/Los_Angeles", "2025-12-31T20:30:00-08:00", "2025-12-31"],
    ["Pacific/Auckland", "2026-12-01T08:30:00+13:00", "2026-12-01"],
  ];
  for (const [timezoneId, moment, date] of zones) {
    await withPage(async ({ page, context, url }) => {
      await context.clock.setFixedTime(new Date(moment));
      await openApp(page, context, url, [...BASE,
        ["INSERT INTO budgets (id, user_id, month, total_income) VALUES (2, 1, '2026-01-01', 0)", []],
        ["INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (3, 2, 1, 'January Food', 100)", []]]);
      await go(page, "/transactions/new");
      await page.waitForSelector("#new-transaction-form");
      assert.equal(await page.inputValue("input[name=date]"), date, timezoneId);
      if (timezoneId !== "America/Los_Angeles") return;

      const offered = () => page.locator("select[name=budget_category_id] option").allTextContents();
      const note = page.locator("#new-tx-category-note");
      assert.deepEqual(await offered(), ["— Unassigned —", "Food", "Fun"]);
      assert.equal(await note.isVisible(), false);
      await page.fill("input[name=date]", "2026-01-05");
      await page.waitForFunction(() => document.querySelector("select[name=budget_category_id]").options.length === 2);
      assert.deepEqual(await offered(), ["— Unassigned —", "January Food"]);
      await page.fill("input[name=date]", "2026-03-01");
      await note.waitFor({ state: "visible" });
      assert.equal(await note.textContent(), "No budget for March 2026 yet: the transaction stays unassigned.");
      assert.deepEqual(await offered(), ["— Unassigned —"]);

      // Refused with a message, nothing stored: only spaces, 0, a billion, a year out of range.
      const error = page.locator("#new-transaction-error");
      for (const [name, amount, message, date] of [
        ["   ", "5", "Enter a description."],
        ["Tea", "0", "Enter an amount other than 0."],
        ["Tea", "1000000000", "Enter an amount below $1,000,000,000."],
        ["Tea", "5", "Enter a date from 1900 to 2100.", "20269-12-25"],
        ["Tea", "5", "Enter a date from 1900 to 2100.", "0001-01-01"],
      ]) {
        if (date) await page.fill("input[name=date]", date);
        await page.fill("input[name=name]", name);
        await page.fill("input[name=amount]", amount);
        await page.click("#new-transaction-form button[type=submit]");
        await page.waitForFunction((m) => document.getElementById("new-transaction-error").textContent === m, message);
        assert.equal(await error.isVisible(), true);
      }
      assert.equal((await query(page, "SELECT COUNT(*) AS n FROM transactions"))[0].n, 0);
      await page.fill("input[name=date]", "2026-01-05");
      await page.waitForFunction(() => document.querySelector("select[name=budget_category_id]").options.length === 2);
      await page.selectOption("select[name=budget_category_id]", "3");
      await page.fill("input[name=name]", "  Tea  ");
      await page.fill("input[name=amount]", "4.5");
      await page.click("#new-transaction-form button[type=submit]");
      await page.waitForURL(url("/transactions"));
      assert.deepEqual(await query(page, "SELECT name, amount, date, budget_category_id FROM transactions"),
        [{ name: "Tea", amount: 4.5, date: "2026-01-05", budget_category_id: 3 }]);
    }, { context: { timezoneId } });
  }
});

test("leaving the split dialog, closed or saved, keeps the list's scroll position", async () => {
  await withPage(async ({ page, context, url }) => {
    const seed = [...BASE];
    for (let i = 1; i <= 30; i++) seed.push(tx(i, `Shop ${i}`, `2025-12-${String(i).padStart(2, "0")}`, 10));
    await openApp(page, context, url, seed);
    await go(page, "/transactions?month=2025-12");
    await page.waitForSelector("[data-transaction-id='5']");
    await page.locator("[data-transaction-id='5']").scrollIntoViewIfNeeded();
    const scrolled = await page.evaluate(() => window.scrollY);
    assert.ok(scrolled > 200, String(scrolled));

    await page.click("[data-transaction-id='5'] >> text=Split");
    await page.waitForSelector("#splits-form");
    await page.mouse.click(5, 5);
    await page.waitForURL(url("/transactions?month=2025-12"));
    assert.equal(await page.evaluate(() => window.scrollY), scrolled);

    await page.click("[data-transaction-id='5'] >> text=Split");
    await page.waitForSelector("#splits-form");
    await page.locator("select[name='splits[][budget_category_id]']").nth(0).selectOption("1");
    await page.locator("select[name='splits[][budget_category_id]']").nth(1).selectOption("2");
    await page.locator("input[name='splits[][amount]']").nth(0).fill("4");
    await page.locator("input[name='splits[][amount]']").nth(1).fill("6");
    await mark(page);
    await page.click("text=Save Splits");
    await page.waitForURL(url("/transactions?month=2025-12"));
    await redrawn(page);
    await page.waitForSelector("[data-transaction-id='5'] >> text=Change split");
    assert.equal(await page.evaluate(() => window.scrollY), scrolled);
  });
});

test("card edits: assign, income and transfer marks, and moving a date keep the filters", async () => {
  await withPage(async ({ page, context, url }) => {
    await openApp(page, context, url, [...BASE, tx(1, "Grocer", "2025-12-10", 30), tx(2, "Other", "2025-12-09", 5)]);
    await go(page, "/transactions?month=2025-12");
    await page.waitForSelector("[data-transaction-id='1'] select");
    const card = page.locator("[data-transaction-id='1']");
    const row = async () => (await query(page, "SELECT budget_category_id, is_income, untracked, date, original_date FROM transactions WHERE id = 1"))[0];
    const length0 = await page.evaluate(() => history.length);
    // Each edit writes, then draws the same address again.
    const edit = async (action) => {
      await mark(page);
      await action();
      await redrawn(page);
      assert.equal(search(page), "?month=2025-12");
    };
    const badge = () => page.textContent("a[href='/transactions/unassigned']").then((t) => t.trim());

    await edit(() => card.locator("select").selectOption("1"));
    assert.equal((await row()).budget_category_id, 1);
    assert.equal(await card.locator("select").inputValue(), "1");
    assert.equal(await badge(), "1 unassigned");
    // The same address again replaces its entry: Back still leaves the list.
    assert.equal(await page.evaluate(() => history.length), length0);

    await edit(() => card.locator("select").selectOption(""));
    assert.equal((await row()).budget_category_id, null);
    assert.equal(await card.locator("select").inputValue(), "");
    assert.equal(await badge(), "2 unassigned");

    // "+ Income" clears the category; Unmark leaves it without one.
    await edit(() => card.locator("select").selectOption("2"));
    await edit(() => card.locator("text=+ Income").click());
    assert.deepEqual([(await row()).is_income, (await row()).budget_category_id], [1, null]);
    assert.match(await card.getAttribute("class"), /bg-yellow-50/);
    await edit(() => card.locator("text=Unmark").click());
    assert.deepEqual([(await row()).is_income, (await row()).budget_category_id], [0, null]);
    assert.equal(await card.locator("select").inputValue(), "");

    await edit(() => card.locator("text=↔ Transfer").click());
    assert.equal((await row()).untracked, 1);
    assert.match(await card.getAttribute("class"), /bg-gray-50 opacity-60/);
    await edit(() => card.locator("text=Unmark").click());
    assert.equal((await row()).untracked, 0);

    // Moving to the same date writes nothing; a real move records the first date once.
    await card.locator("button[title='Move date']").click();
    await page.waitForSelector("#edit-date-input");
    assert.equal(await page.inputValue("#edit-date-input"), "2025-12-10");
    await page.click("#edit-date-submit");
    await page.waitForFunction(() => document.getElementById("modal").innerHTML === "");
    assert.equal((await row()).original_date, null);

    await edit(async () => {
      await card.locator("button[title='Move date']").click();
      await page.fill("#edit-date-input", "2025-12-20");
      await page.click("#edit-date-submit");
    });
    assert.deepEqual([(await row()).date, (await row()).original_date], ["2025-12-20", "2025-12-10"]);
    assert.match(await card.textContent(), /Dec 20, 2025 \(moved\)/);
    assert.equal(await page.innerHTML("#modal"), "");

    await card.locator("button[title='Move date']").click();
    assert.match(await page.textContent("#modal"), /Original: Dec 10, 2025/);
    // A year out of range is refused in the modal, which stays open with the date unmoved.
    for (const date of ["20269-12-25", "9999-12-31"]) {
      await page.fill("#edit-date-input", date);
      await page.click("#edit-date-submit");
      await page.waitForFunction(() => document.querySelector("#modal [data-save-error]")?.textContent === "Enter a date from 1900 to 2100.");
      assert.equal(await page.isEnabled("#edit-date-submit"), true);
    }
    assert.equal((await row()).date, "2025-12-20");
    // A click inside the dialog keeps it; the backdrop closes it without a write.
    await page.click("#modal [role=dialog] h2");
    assert.equal(await page.locator("#edit-date-input").count(), 1);
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.getElementById("modal").innerHTML === "");

    await edit(async () => {
      await card.locator("button[title='Move date']").click();
      await page.fill("#edit-date-input", "2025-12-10");
      await page.click("#edit-date-submit");
    });
    assert.deepEqual([(await row()).date, (await row()).original_date], ["2025-12-10", "2025-12-10"]);
    assert.match(await card.textContent(), /Dec 10, 2025 \(moved\)/);

    // A write that fails stores nothing and the select goes back to what is stored.
    await page.evaluate(async () => {
      const { Transaction } = await import("/js/mvc/models/transaction.js");
      Transaction.update = () => Promise.reject(new Error("disk full"));
    });
    await card.locator("select").selectOption("1");
    await page.waitForFunction(() => document.querySelector("[data-transaction-id='1'] select").value === "");
    assert.equal((await row()).budget_category_id, null);
  });
});

test("splitting across two categories: live check, rows, refusal and save", async () => {
  await withPage(async ({ page, context, url }) => {
    await openApp(page, context, url, [...BASE,
      ["INSERT INTO transactions (id, account_id, name, merchant_name, date, amount, budget_category_id) VALUES (1, 1, 'MART 123', 'Mart', '2025-12-10', 42.5, 1)", []]]);
    // Opened from a filtered list, the dialog returns to that list.
    await go(page, "/transactions?month=2025-12");
    await page.waitForSelector("[data-transaction-id='1']");
    await page.click("[data-transaction-id='1'] >> text=Split");
    await page.waitForURL(url("/transactions/1/splits/new"));
    await page.waitForSelector("#splits-form");
    assert.match(await page.textContent("#modal"), /Mart · \$42\.50/);
    // The list stays under the modal.
    assert.equal(await page.locator("#transactions-list").count(), 1);

    const status = () => page.textContent("[data-split-form-target=remaining]");
    const saveDisabled = () => page.isDisabled("[data-split-form-target=submit]");
    const amounts = page.locator("input[name='splits[][amount]']");
    const selects = page.locator("select[name='splits[][budget_category_id]']");
    assert.equal(await amounts.count(), 2);
    assert.equal(await status(), "");
    assert.equal(await saveDisabled(), true);
    assert.deepEqual(await selects.first().locator("option").allTextContents(), ["— Category —", "Food", "Fun"]);

    await selects.nth(0).selectOption("1");
    await selects.nth(1).selectOption("2");
    await amounts.nth(0).fill("20");
    await amounts.nth(1).fill("20");
    assert.equal(await status(), "$2.50 remaining");
    assert.equal(await saveDisabled(), true);
    await amounts.nth(1).fill("25");
    assert.equal(await status(), "$2.50 over");
    await amounts.nth(1).fill("22.50");
    assert.equal(await status(), "✓ Amounts match");
    assert.equal(await saveDisabled(), false);

    // The remove button does nothing at two rows; "+ Add row" adds an empty one at the end.
    await page.locator("[data-split-form-target=row] button").first().click();
    assert.equal(await amounts.count(), 2);
    await page.click("text=+ Add row");
    assert.equal(await amounts.count(), 3);
    assert.equal(await amounts.nth(2).inputValue(), "");
    assert.equal(await selects.nth(2).inputValue(), "");
    await amounts.nth(2).fill("1");
    assert.equal(await status(), "$1.00 over");
    await page.locator("[data-split-form-target=row]").nth(2).locator("button").click();
    assert.equal(await amounts.count(), 2);
    assert.equal(await status(), "✓ Amounts match");

    await mark(page);
    await page.click("text=Save Splits");
    await page.waitForURL(url("/transactions?month=2025-12"));
    await redrawn(page);
    await page.waitForFunction(() => document.getElementById("modal").innerHTML === "");
    const splits = await query(page, "SELECT budget_category_id, amount FROM transaction_splits WHERE transaction_id = 1 ORDER BY id");
    assert.deepEqual(splits, [{ budget_category_id: 1, amount: 20 }, { budget_category_id: 2, amount: 22.5 }]);
    assert.equal((await query(page, "SELECT budget_category_id FROM transactions WHERE id = 1"))[0].budget_category_id, null);
    // Split, it waits for no category: no select on its card and nothing to assign.
    const card = page.locator("[data-transaction-id='1']");
    assert.equal(await card.locator("select").count(), 0);
    assert.match(await card.textContent(), /Split.*Change split/);
    assert.equal(await page.locator("a[href='/transactions/unassigned']").count(), 0);

    // Opening it again shows its splits, already matching; a mismatch is refused with nothing written.
    await page.click("[data-transaction-id='1'] >> text=Change split");
    await page.waitForSelector("#splits-form");
    assert.deepEqual([await amounts.nth(0).inputValue(), await amounts.nth(1).inputValue()], ["20", "22.5"]);
    assert.deepEqual([await selects.nth(0).inputValue(), await selects.nth(1).inputValue()], ["1", "2"]);
    assert.equal(await status(), "✓ Amounts match");
    await amounts.nth(1).fill("2");
    await page.evaluate(() => document.getElementById("splits-form").requestSubmit());
    await page.waitForSelector("#modal [role=alert]");
    assert.equal((await page.textContent("#modal [role=alert]")).trim(), "Split amounts must sum to $42.50");
    assert.deepEqual([await amounts.nth(0).inputValue(), await amounts.nth(1).inputValue()], ["20", "2"]);
    assert.equal(await status(), "$20.50 remaining");
    assert.equal((await query(page, "SELECT COUNT(*) AS n FROM transaction_splits"))[0].n, 2);

    // Closing goes back to the list as it was left.
    await page.click("#modal [data-close-modal]");
    await page.waitForURL(url("/transactions?month=2025-12"));
    assert.equal(await page.innerHTML("#modal"), "");
    assert.equal(await page.inputValue("input[name=month]"), "2025-12");

    // Removing the split (after a yes) returns it to the unassigned ones.
    page.once("dialog", (d) => d.accept());
    await page.click("[data-transaction-id='1'] >> text=Change split");
    await page.waitForSelector("#remove-split-btn");
    await mark(page);
    await page.click("#remove-split-btn");
    await page.waitForURL(url("/transactions?month=2025-12"));
    await redrawn(page);
    assert.equal((await query(page, "SELECT COUNT(*) AS n FROM transaction_splits"))[0].n, 0);
    assert.equal(await card.locator("select").inputValue(), "");
    assert.equal((await page.textContent("a[href='/transactions/unassigned']")).trim(), "1 unassigned");

    // An id that names no live transaction ends on the list.
    await go(page, "/transactions/999/splits/new");
    await page.waitForURL(url("/transactions"));
  });
});

// Focuses the control before `css` in the Tab order, then presses Tab: `css` is reached as a keyboard user reaches it.
async function tabTo(page, css) {
  await page.evaluate((target) => {
    const all = [...document.querySelectorAll("a[href], button:not([disabled]), input:not([type=hidden]), select, textarea")]
      .filter((el) => el.getClientRects().length > 0);
    const at = all.indexOf(document.querySelector(target));
    (all[at - 1] ?? document.body).focus();
  }, css);
  await page.keyboard.press("Tab");
  assert.ok(await page.evaluate((target) => document.activeElement === document.querySelector(target), css), `Tab reaches ${css}`);
}

const activeCard = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return { id: el?.closest("[data-transaction-id]")?.dataset.transactionId ?? null, tag: el?.tagName ?? null, text: el?.textContent ?? "" };
});

test("keyboard: the arrows pass over categories, Enter assigns, and the focus goes on to the next row, also after Save Splits", async () => {
  await withPage(async ({ page, context, url }) => {
    await openApp(page, context, url, [
      ...BASE,
      ["INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (3, 1, 1, 'Gifts', 20)", []],
      tx(1, "Shop one", "2025-12-03", 10),
      tx(2, "Shop two", "2025-12-02", 20),
      tx(3, "Shop three", "2025-12-01", 30),
    ]);
    await go(page, "/transactions?unassigned=1");
    const first = "[data-transaction-id='1'] select";
    await page.waitForSelector(first);
    await tabTo(page, first);
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
    assert.equal(await page.locator(first).inputValue(), "3", "the third category is shown");
    assert.equal((await query(page, "SELECT budget_category_id AS c FROM transactions WHERE id = 1"))[0].c, null, "passing over stores nothing");

    await mark(page);
    await page.keyboard.press("Enter");
    await redrawn(page);
    await page.waitForFunction(() => document.activeElement?.closest("[data-transaction-id]")?.dataset.transactionId === "2");
    assert.deepEqual(await activeCard(page), { id: "2", tag: "SELECT", text: await page.locator("[data-transaction-id='2'] select").textContent() });
    assert.equal((await query(page, "SELECT budget_category_id AS c FROM transactions WHERE id = 1"))[0].c, 3);
    assert.equal(await cardCount(page), 2);

    // On the full list the row stays, and so does the focus on its control.
    // The unassigned list shows the same row: wait for the full list itself.
    await mark(page);
    await go(page, "/transactions");
    await redrawn(page);
    await page.waitForSelector("[data-transaction-id='2'] select");
    await tabTo(page, "[data-transaction-id='2'] select");
    await page.keyboard.press("ArrowDown");
    await mark(page);
    await page.keyboard.press("Tab");
    await redrawn(page);
    await page.waitForFunction(() => document.activeElement?.closest("[data-transaction-id]")?.dataset.transactionId === "2");
    assert.equal((await query(page, "SELECT budget_category_id AS c FROM transactions WHERE id = 2"))[0].c, 1, "leaving the field takes the choice");

    // Save Splits hands the focus back to the row it came from.
    await tabTo(page, "[data-transaction-id='3'] a[data-navigate$='/splits/new']");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#splits-form");
    await page.locator("select[name='splits[][budget_category_id]']").nth(0).selectOption("1");
    await page.locator("select[name='splits[][budget_category_id]']").nth(1).selectOption("2");
    await page.locator("input[name='splits[][amount]']").nth(0).fill("10");
    await page.locator("input[name='splits[][amount]']").nth(1).fill("20");
    await mark(page);
    await page.locator("[data-split-form-target=submit]").focus();
    await page.keyboard.press("Enter");
    await redrawn(page);
    await page.waitForFunction(() => document.activeElement?.closest("[data-transaction-id]")?.dataset.transactionId === "3");
    assert.match((await activeCard(page)).text, /Change split/i);
  });
});

test("every field and control reached by Tab shows a focus ring it does not show unfocused", async () => {
  await withPage(async ({ page, context, url }) => {
    await openApp(page, context, url, [...BASE, tx(1, "Shop one", "2025-12-03", 10)]);
    await go(page, "/transactions");
    await page.waitForSelector("[data-transaction-id='1'] select");
    const look = (css) => page.evaluate((target) => {
      const s = getComputedStyle(document.querySelector(target));
      return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.boxShadow].join(" | ");
    }, css);
    for (const css of ["[data-transaction-id='1'] select", "#tx-filter-form [name=q]", "#tx-filter-form [name=month]",
      "[data-transaction-id='1'] button[data-action$='#markIncome']", "[data-transaction-id='1'] a[data-navigate]", "#app-nav a[href='/reports']"]) {
      await page.evaluate(() => document.activeElement?.blur());
      const resting = await look(css);
      await tabTo(page, css);
      assert.notEqual(await look(css), resting, `${css} shows where the focus is`);
    }
  });
});
