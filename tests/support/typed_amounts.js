// The same keys typed into every amount field of the app, on either target:
// each must store the same value or say the same refusal. `ui` drives one
// target (see the browser's and the desktop's money tests):
//
//   ui.show(path)                    navigates in-app and waits for the screen
//   ui.type(css, text)               empties the field and types `text` key by key
//   ui.press(css, key)               "Enter" or "Escape" on the field
//   ui.click(css)
//   ui.waitFor(fn, arg)              a page function, polled until it answers truthy
//   ui.sql(text, bind)               rows through the page's store
//   ui.run(text, bind)               a statement through the page's store

const AS_NUMBER = "Enter the amount as a number in dollars, such as 12.50.";

// Typed, and what it is worth: dollars, or the refusal every field shows.
export const TYPED_AMOUNTS = [
  ["12,50", 12.5],
  ["12.50", 12.5],
  ["1,234.50", 1234.5],
  ["1.234,50", 1234.5],
  ["$12", 12],
  ["1e3", "Write the amount out in full, such as 1000: an exponent (1e3) is not read."],
  ["-0", 0],
  [" 7 ", 7],
  ["0,5", 0.5],
  ["1,234", "Write 1,234 as 1234 or as 1.234: its comma could mean either."],
  ["12 €", AS_NUMBER],
  ["1.234", "Enter at most two decimals: amounts are dollars and cents, such as 25.50."],
];

const FIRST_PART = '#splits-form [data-split-form-target=row]:first-child [name="splits[][amount]"]';

// A split of this total shows what a typed part leaves of it.
const SPLIT_TOTAL = 2000;
const money = (n) => `$${n.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;

/**
 * Loads what the fields need beside whatever the store holds (ids from 901 on,
 * this month's budget found or made); answers the ids. `month` is today's.
 */
export async function loadAmountFixture(ui, month) {
  await ui.run("INSERT OR IGNORE INTO budgets (user_id, month, total_income) VALUES (1, ?, 0)", [`${month}-01`]);
  const budget = (await ui.sql("SELECT id FROM budgets WHERE SUBSTR(month, 1, 7) = ?", [month]))[0].id;
  for (const [text, bind] of [
    ["INSERT INTO category_groups (id, name, position) VALUES (901, 'Typed amounts', 9)", []],
    ["INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (901, ?, 901, 'Rent', 100)", [budget]],
    ["INSERT INTO plaid_items (id, user_id, institution_name) VALUES (901, 1, 'Typed Bank')", []],
    ["INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name, account_type) VALUES (901, 901, 'typed', 'Typed Checking', 'depository')", []],
    [`INSERT INTO transactions (id, account_id, name, amount, date) VALUES (901, 901, 'Big shop', ${SPLIT_TOTAL}, ?)`, [`${month}-02`]],
    ["INSERT INTO sinking_funds (id, user_id, name, goal_amount, current_amount) VALUES (901, 1, 'Trip', 5000, 0)", []],
  ]) await ui.run(text, bind);
  return { category: 901, transaction: 901, fund: 901 };
}

/**
 * Types every amount of the table into the entry, split, planned-amount and
 * fund fields; answers, per field, [typed, stored value or message] in table
 * order, for the caller to compare with `expectedPerField()`.
 */
export async function typeEveryAmount(ui, month) {
  const ids = await loadAmountFixture(ui, month);
  const seen = { entry: [], split: [], planned: [], fund: [] };

  // Entry: a stored expense's amount, or the form's problem line. A refusal
  // keeps the form as typed; a store leaves it for the list.
  let onForm = false;
  for (const [typed] of TYPED_AMOUNTS) {
    if (!onForm) {
      await ui.show("/transactions/new");
      await ui.waitFor(() => document.getElementById("new-transaction-form"));
      await ui.type('#new-transaction-form [name="name"]', "Typed");
    }
    await ui.type('#new-transaction-form [name="amount"]', typed);
    // The last refusal's line is put away, so the one read is this submit's.
    await ui.waitFor(() => document.getElementById("new-transaction-error")?.classList.add("hidden") ?? true);
    await ui.click('#new-transaction-form [type="submit"]');
    const outcome = await ui.waitFor(() => {
      const line = document.getElementById("new-transaction-error");
      if (line && !line.classList.contains("hidden") && line.textContent) return { problem: line.textContent };
      return location.pathname === "/transactions" && document.getElementById("transactions-list") ? { stored: true } : null;
    });
    onForm = Boolean(outcome.problem);
    if (outcome.problem) seen.entry.push([typed, outcome.problem]);
    else seen.entry.push([typed, (await ui.sql("SELECT amount FROM transactions WHERE name = 'Typed' ORDER BY id DESC LIMIT 1"))[0].amount]);
  }

  // Split: the live check of one part against the total.
  await ui.show(`/transactions/${ids.transaction}/splits/new`);
  await ui.waitFor(() => document.getElementById("splits-form"));
  for (const [typed] of TYPED_AMOUNTS) {
    await ui.type(FIRST_PART, typed);
    seen.split.push([typed, await ui.waitFor((t) => {
      const field = document.querySelector('#splits-form [name="splits[][amount]"]');
      // The first part's field (querySelector answers the first).
      const status = document.querySelector("[data-split-form-target=remaining]");
      // The status follows every input; it is read once the field holds all of the keys.
      return field && field.value === t && status ? { text: status.textContent } : null;
    }, typed).then((s) => s.text)]);
  }
  // Planned amount, edited in its row: the stored plan, or the row's refusal.
  await ui.show(`/budgets/${month}`);
  const row = `#budget_category_${ids.category}`;
  for (const [typed] of TYPED_AMOUNTS) {
    await ui.run("UPDATE budget_categories SET planned_amount = 100 WHERE id = ?", [ids.category]);
    await ui.click(`${row} [data-budget-category-target=planned]`);
    await ui.type(`${row} [data-budget-category-target=input]`, typed);
    await ui.press(`${row} [data-budget-category-target=input]`, "Enter");
    const outcome = await ui.waitFor((css) => {
      const el = document.querySelector(css);
      const refusal = el?.querySelector("[data-save-error]");
      if (refusal) return { problem: refusal.textContent };
      return el?.querySelector("[data-budget-category-target=input]").classList.contains("hidden") ? { saved: true } : null;
    }, row);
    if (outcome.problem) {
      seen.planned.push([typed, outcome.problem]);
      await ui.press(`${row} [data-budget-category-target=input]`, "Escape");
      await ui.waitFor((css) => !document.querySelector(`${css} [data-save-error]`), row);
    } else {
      seen.planned.push([typed, (await ui.sql("SELECT planned_amount AS p FROM budget_categories WHERE id = ?", [ids.category]))[0].p]);
    }
  }
  // A fund's deposit: what it added, or the card's refusal.
  await ui.show("/sinking_funds");
  const card = `#sinking_fund_${ids.fund}`;
  for (const [typed] of TYPED_AMOUNTS) {
    await ui.run("UPDATE sinking_funds SET current_amount = 0 WHERE id = ?", [ids.fund]);
    await ui.waitFor((css) => {
      // The line of an earlier refusal goes, and the card is marked, so a redraw shows.
      document.querySelector(css)?.querySelectorAll("[data-save-error]").forEach((l) => l.remove());
      document.querySelector(css)?.setAttribute("data-typed", "");
      return document.querySelector(css);
    }, card);
    await ui.type(`${card} [data-deposit-form] [name="amount"]`, typed);
    await ui.press(`${card} [data-deposit-form] [name="amount"]`, "Enter");
    const outcome = await ui.waitFor((css) => {
      const el = document.querySelector(css);
      if (el && !el.hasAttribute("data-typed")) return { saved: true };
      const refusal = el?.querySelector("[data-save-error]");
      return refusal ? { problem: refusal.textContent } : null;
    }, card);
    if (outcome.problem) seen.fund.push([typed, outcome.problem]);
    else seen.fund.push([typed, (await ui.sql("SELECT current_amount AS c FROM sinking_funds WHERE id = ?", [ids.fund]))[0].c]);
  }
  return seen;
}

/** What each field must show for the table: its own rule for 0 and for a refusal. */
export function expectedPerField() {
  const per = (zero, shown = (n) => n, refused = (m) => m) =>
    TYPED_AMOUNTS.map(([typed, worth]) => [typed, typeof worth === "string" ? refused(worth) : worth === 0 ? zero : shown(worth)]);
  return {
    entry: per("Enter an amount other than 0."),
    split: per("", (n) => `${money(SPLIT_TOTAL - n)} remaining`),
    planned: per(0),
    fund: per("Enter an amount above $0.00 to add."),
  };
}
