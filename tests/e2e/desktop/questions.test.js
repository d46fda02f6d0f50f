// The native question before a deletion, in the real desktop app under Xvfb and
// answered from the keyboard: a bare Return keeps everything; only OK deletes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { answerDialog, pageHelpers, signedInHome, startDesktop } from "../../support/desktop.js";

let app = null;
let home = null;
let seeded = null;

const { drawn, sql, exec, show, insert, billsThisMonth } = pageHelpers(() => app);
const count = async (from) => (await sql(`SELECT COUNT(*) AS n FROM ${from}`))[0].n;

before(async () => {
  home = signedInHome("fern-questions-home-");
  app = await startDesktop({ home });
  await drawn();
  const { month, group, ids: [rent, water] } = await billsThisMonth([["Rent", 900], ["Water", 40]]);
  const cash = await insert("plaid_items", { user_id: 1, institution_name: "Cash", proxy_external_id: "" });
  const wallet = await insert("accounts", { plaid_item_id: cash, plaid_account_id: "cash-1", name: "Wallet" });
  const split = await insert("transactions", {
    account_id: wallet, plaid_transaction_id: "c1", name: "Market", amount: 60, date: `${month}-03`,
  });
  await insert("transaction_splits", { transaction_id: split, budget_category_id: rent, amount: 40 });
  await insert("transaction_splits", { transaction_id: split, budget_category_id: water, amount: 20 });
  await insert("transactions", { account_id: wallet, plaid_transaction_id: "c2", name: "Kiosk", amount: 5, date: `${month}-04` });
  await insert("sinking_funds", { user_id: 1, name: "Trip", goal_amount: 500, current_amount: 100 });
  seeded = { month, group, rent, split };
});
after(async () => {
  await app?.quit();
  if (home) rmSync(home, { recursive: true, force: true });
});

// Every question whose yes deletes: the screen, and the control that asks it.
const QUESTIONS = [
  { name: "a category from its row", path: () => `/budgets/${seeded.month}`, control: "[id^=budget_category_] [data-action$='#destroy']" },
  { name: "a category from its page", path: () => `/budget_categories/${seeded.rent}/edit`, control: "#delete-category-btn" },
  { name: "a group", path: () => `/category_groups/${seeded.group}/edit`, control: "#delete-group-btn" },
  { name: "a sinking fund", path: () => "/sinking_funds", control: "[data-action-delete-fund]" },
  { name: "a split", path: () => `/transactions/${seeded.split}/splits/new`, control: "#remove-split-btn" },
  { name: "the Cash bank", path: () => "/accounts", control: "[data-disconnect-item]" },
];

const holdings = async () => ({
  categories: await count("budget_categories"),
  groups: await count("category_groups"),
  funds: await count("sinking_funds"),
  splits: await count("transaction_splits"),
  banks: await count("plaid_items"),
  accounts: await count("accounts"),
  transactions: await count("transactions WHERE deleted_at IS NULL"),
});

async function ask(question, answer) {
  await show(question.path());
  await app.waitFor((sel) => document.querySelector(sel), {}, question.control);
  const answered = answerDialog(app, answer);
  await app.run((sel) => { setTimeout(() => document.querySelector(sel).click(), 0); }, question.control);
  await answered;
}

test("Return on every deleting question deletes nothing; OK still deletes", async () => {
  const start = await holdings();
  for (const q of QUESTIONS) {
    // The helper returns once the dialog has closed: Return answered it.
    await ask(q, "return").catch((err) => { throw new Error(`${q.name}: ${err.message}`); });
  }
  // A deliberate OK goes through; by the time it has, a yes to any earlier
  // question would long have done its deletion.
  await ask(QUESTIONS.find((q) => q.name === "a sinking fund"), "ok");
  await app.waitFor(() => location.pathname === "/sinking_funds" && !document.querySelector("[data-action-delete-fund]"));
  assert.deepEqual(await holdings(), { ...start, funds: start.funds - 1 });
});
