// The model calls of the dashboard and of the month budget screen, timed on a
// real SQLite file of 50,000 transactions over 24 months and 40 categories a month
// (the history of bench/screens/seed.mjs).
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
import { CATEGORIES, seedHistory } from "../screens/seed.mjs";

const RUNS = Number(process.argv[2]) || 25;
const WARMUP = 3;
const TRANSACTIONS = 50_000;
const MONTHS = 24;

const LAST_MONTH = "2026-12";

// Written straight to the file in one SQLite transaction: seeding is not what we time.
function seedDatabase() {
  seedHistory(rawDb(), { months: MONTHS, perMonth: Math.round(TRANSACTIONS / MONTHS), lastMonth: LAST_MONTH });
  return LAST_MONTH;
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
