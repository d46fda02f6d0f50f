// The model calls of the dashboard and of the month budget screen, timed on a
// real SQLite file of 50,000 transactions over 24 months and 40 categories.
//
//   node --import ./tests/support/register.mjs bench/models/run.mjs [runs]
import { performance } from "node:perf_hooks";
import { freshDb, rawDb, testDbPath } from "../../tests/support/db.js";
import { Account } from "/js/mvc/models/account.js";
import { Budget } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { CategoryGroup } from "/js/mvc/models/category_group.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { SinkingFund } from "/js/mvc/models/sinking_fund.js";
import { Transaction } from "/js/mvc/models/transaction.js";

const RUNS = Number(process.argv[2]) || 25;
const WARMUP = 3;
const TRANSACTIONS = 50_000;
const MONTHS = 24;
const CATEGORIES = 40;
const GROUPS = 8;

// Deterministic, so runs compare.
let seed = 42;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
const pick = (list) => list[Math.floor(random() * list.length)];
const pad = (n) => String(n).padStart(2, "0");

function monthKeys() {
  const keys = [];
  for (let i = 0; i < MONTHS; i++) {
    const y = 2025 + Math.floor(i / 12);
    keys.push(`${y}-${pad((i % 12) + 1)}`);
  }
  return keys;
}

// Written straight to the file in one SQLite transaction: seeding is not what we time.
function seedDatabase() {
  const db = rawDb();
  const stamp = new Date().toISOString();
  const months = monthKeys();
  const insertGroup = db.prepare("INSERT INTO category_groups (name, position, created_at, updated_at) VALUES (?, ?, ?, ?)");
  const insertBudget = db.prepare("INSERT INTO budgets (user_id, month, total_income, created_at, updated_at) VALUES (1, ?, 0, ?, ?)");
  const insertCategory = db.prepare(
    "INSERT INTO budget_categories (budget_id, category_group_id, name, planned_amount, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
  );
  const insertItem = db.prepare("INSERT INTO plaid_items (user_id, institution_name, proxy_external_id, item_id, access_token, created_at, updated_at) VALUES (1, ?, ?, ?, 'proxy', ?, ?)");
  const insertAccount = db.prepare(
    "INSERT INTO accounts (plaid_item_id, plaid_account_id, name, account_type, subtype, current_balance, available_balance, created_at, updated_at) VALUES (?, ?, ?, 'depository', 'checking', ?, ?, ?, ?)",
  );
  const insertTx = db.prepare(
    `INSERT INTO transactions (account_id, budget_category_id, plaid_transaction_id, name, merchant_name, amount, date,
       pending, is_income, untracked, deleted_at, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)`,
  );
  const insertSplit = db.prepare(
    "INSERT INTO transaction_splits (transaction_id, budget_category_id, amount, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
  );
  const insertFund = db.prepare(
    "INSERT INTO sinking_funds (user_id, name, goal_amount, current_amount, created_at, updated_at) VALUES (1, ?, ?, ?, ?, ?)",
  );

  db.transaction(() => {
    const groups = [];
    for (let g = 0; g < GROUPS; g++) groups.push(insertGroup.run(`Group ${g}`, g, stamp, stamp).lastInsertRowid);
    // Each month has its own 40 categories, as copying a month forward makes them.
    const categoriesByMonth = months.map((m) => {
      const budgetId = insertBudget.run(`${m}-01`, stamp, stamp).lastInsertRowid;
      const ids = [];
      for (let c = 0; c < CATEGORIES; c++) {
        ids.push(insertCategory.run(budgetId, groups[c % GROUPS], `Category ${pad(c)}`, 100 + c * 10, stamp, stamp).lastInsertRowid);
      }
      return ids;
    });
    const accounts = [];
    for (let i = 0; i < 3; i++) {
      const itemId = insertItem.run(`Bank ${i}`, `ext-${i}`, `ext-${i}`, stamp, stamp).lastInsertRowid;
      for (let a = 0; a < 2; a++) {
        accounts.push(insertAccount.run(itemId, `acc-${i}-${a}`, `Account ${a}`, 1000 * (a + 1), 900, stamp, stamp).lastInsertRowid);
      }
    }
    for (let f = 0; f < 6; f++) insertFund.run(`Fund ${f}`, 1000, 100 * f, stamp, stamp);

    const merchants = Array.from({ length: 200 }, (_, i) => `Merchant ${i}`);
    for (let i = 0; i < TRANSACTIONS; i++) {
      const monthIndex = Math.floor((i / TRANSACTIONS) * MONTHS);
      const [y, m] = months[monthIndex].split("-");
      const date = `${y}-${m}-${pad(1 + Math.floor(random() * 28))}`;
      const categories = categoriesByMonth[monthIndex];
      const roll = random();
      const isIncome = roll < 0.04 ? 1 : 0;
      const untracked = roll >= 0.04 && roll < 0.07 ? 1 : 0;
      const split = roll >= 0.07 && roll < 0.15;
      const unassigned = roll >= 0.15 && roll < 0.2;
      const category = isIncome || untracked || split || unassigned ? null : pick(categories);
      const amount = isIncome ? -(1500 + Math.round(random() * 1000)) : Math.round(random() * 20000) / 100 - (random() < 0.03 ? 60 : 0);
      const deleted = random() < 0.02 ? stamp : null;
      const merchant = pick(merchants);
      const txId = insertTx.run(pick(accounts), category, `bank-${i}`, merchant.toUpperCase(), merchant, amount, date, isIncome, untracked, deleted, stamp, stamp).lastInsertRowid;
      if (split) {
        const part = Math.round((Math.abs(amount) / 2) * 100) / 100;
        insertSplit.run(txId, pick(categories), part, stamp, stamp);
        insertSplit.run(txId, pick(categories), Math.abs(amount) - part, stamp, stamp);
      }
    }
  })();
  return months[months.length - 1];
}

const timings = new Map();

async function timed(label, fn) {
  const start = performance.now();
  const result = await fn();
  const list = timings.get(label) ?? [];
  list.push(performance.now() - start);
  timings.set(label, list);
  return result;
}

// Each model call the screen makes, awaited alone, so one call's time is its own.
function dashboardCalls(month, budget, categoryId) {
  return [
    ["Budget.findByMonth", () => Budget.findByMonth(month)],
    ["PlaidItem.all", () => PlaidItem.all()],
    ["Account.all", () => Account.all()],
    ["SinkingFund.all", () => SinkingFund.all()],
    ["Transaction.unassigned", () => Transaction.unassigned()],
    ["BudgetCategory.forBudget", () => BudgetCategory.forBudget(budget.id)],
    ["BudgetCategory.spentAmount", () => BudgetCategory.spentAmount(categoryId)],
    ["Transaction.incomeForMonth", () => Transaction.incomeForMonth(month)],
    ["Transaction.all", () => Transaction.all()],
  ];
}

function monthBudgetCalls(month, budget, categoryId) {
  return [
    ["Budget.findOrCreateForMonth", () => Budget.findOrCreateForMonth(month, 1)],
    ["CategoryGroup.all", () => CategoryGroup.all()],
    ["BudgetCategory.forBudget", () => BudgetCategory.forBudget(budget.id)],
    ["BudgetCategory.spentAmount", () => BudgetCategory.spentAmount(categoryId)],
    ["Transaction.incomeForMonth", () => Transaction.incomeForMonth(month)],
  ];
}

// The whole screen as it issues its calls: reads together where it starts them together.
async function dashboard(month) {
  const [budget] = await Promise.all([
    Budget.findByMonth(month),
    PlaidItem.all(),
    Account.all(),
    SinkingFund.all(),
  ]);
  await Transaction.unassigned();
  const categories = await BudgetCategory.forBudget(budget.id);
  await Promise.all(categories.map((c) => BudgetCategory.spentAmount(c.id)));
  await Transaction.incomeForMonth(month);
  await Transaction.all();
}

async function monthBudget(month) {
  const budget = await Budget.findOrCreateForMonth(month, 1);
  await CategoryGroup.all();
  const categories = await BudgetCategory.forBudget(budget.id);
  await Promise.all(categories.map((c) => BudgetCategory.spentAmount(c.id)));
  await Transaction.incomeForMonth(month);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function report(title) {
  console.log(`\n${title}`);
  for (const [label, values] of timings) {
    console.log(`  ${label.padEnd(40)} ${median(values).toFixed(2).padStart(9)} ms`);
  }
  timings.clear();
}

async function bench(title, calls, screen, month) {
  const budget = await Budget.findByMonth(month);
  const categories = await BudgetCategory.forBudget(budget.id);
  const list = calls(month, budget, categories[0].id);
  for (let i = 0; i < WARMUP; i++) await screen(month);
  for (let run = 0; run < RUNS; run++) {
    // Spent figures rotate through the month's categories.
    const perRun = calls(month, budget, categories[run % categories.length].id);
    for (const [label, fn] of perRun) await timed(label, fn);
  }
  for (let run = 0; run < RUNS; run++) {
    await timed(`whole screen (${categories.length} spent figures)`, () => screen(month));
  }
  report(`${title}: median of ${RUNS} runs (${list.length} kinds of call)`);
}

await freshDb();
const seedStart = performance.now();
const month = seedDatabase();
console.log(`seeded ${TRANSACTIONS} transactions, ${MONTHS} months x ${CATEGORIES} categories in ${(performance.now() - seedStart).toFixed(0)} ms`);
console.log(`database: ${testDbPath()}; month shown: ${month}`);

await bench("Dashboard", dashboardCalls, dashboard, month);
await bench("Month budget", monthBudgetCalls, monthBudget, month);
