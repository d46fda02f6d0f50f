// A transaction whose date moves into another month counts in that month on
// every screen, by whatever route the date changed, on a real SQLite file; and
// a category's rows add up to its spent figure.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { stubPage } from "../budgets/page_stub.js";
import { dbExec, dbRun } from "/js/db.js";
import { runMigrations } from "/js/migrations.js";
import { BudgetsController } from "/js/mvc/controllers/budgets_controller.js";
import { BudgetCategoriesController } from "/js/mvc/controllers/budget_categories_controller.js";
import { DashboardController } from "/js/mvc/controllers/dashboard_controller.js";
import { TransactionsController } from "/js/mvc/controllers/transactions_controller.js";
import { createFromFormData } from "/js/mvc/models/transaction_entry.js";
import { loadReports, trendMonths } from "/js/mvc/controllers/reports_controller.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { transactionRows } from "/js/controllers/budget_category_controller.js";
import { currentMonth } from "slabwork-js";

// The dashboard shows the current month, so the move goes from the month before into it.
const LATER = currentMonth();
const EARLIER = trendMonths(LATER)[4];
const day = (month, d) => `${month}-${String(d).padStart(2, "0")}`;

// Both months hold Utilities and Groceries in "Bills"; "Fun" is in "Going out"
// in the earlier month and in "Bills" in the later one, so it has no match there.
const CATEGORIES = {
  [EARLIER]: { Utilities: 1, Groceries: 2, Fun: 3 },
  [LATER]: { Utilities: 4, Groceries: 5, Fun: 6 },
};
const BASE = {
  [EARLIER]: { Utilities: 52.4, Groceries: 67.5, Fun: 55, Unassigned: 0 },
  [LATER]: { Utilities: 45, Groceries: 75, Fun: 0, Unassigned: 0 },
};
const ELECTRIC = 10;
const CONCERT = 12;
const TARGET_RUN = 13;

async function freshDbWithFixture() {
  await freshDb();
  const statements = [
    "INSERT INTO category_groups (id, name, position) VALUES (1, 'Bills', 0), (2, 'Going out', 1)",
    `INSERT INTO budgets (id, user_id, month, total_income) VALUES (1, 1, '${EARLIER}-01', 0), (2, 1, '${LATER}-01', 0)`,
    `INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES
       (1, 1, 1, 'Utilities', 100), (2, 1, 1, 'Groceries', 300), (3, 1, 2, 'Fun', 50),
       (4, 2, 1, 'Utilities', 100), (5, 2, 1, 'Groceries', 300), (6, 2, 1, 'Fun', 50)`,
    "INSERT INTO plaid_items (id, user_id, institution_name) VALUES (1, 1, 'First Bank')",
    "INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name, account_type) VALUES (1, 1, 'chk', 'Checking', 'depository')",
    `INSERT INTO transactions (id, account_id, name, amount, date, budget_category_id, plaid_transaction_id) VALUES
       (10, 1, 'Electric', 22.4, '${day(EARLIER, 28)}', 1, 'bank-electric'),
       (11, 1, 'Water', 30, '${day(EARLIER, 10)}', 1, NULL),
       (12, 1, 'Concert', 15, '${day(EARLIER, 25)}', 3, NULL),
       (13, 1, 'Target run', 120, '${day(EARLIER, 20)}', NULL, NULL),
       (14, 1, 'Gas', 50, '${day(LATER, 5)}', 4, NULL),
       (15, 1, 'Market', 60, '${day(LATER, 6)}', 5, NULL),
       (16, 1, 'Returned lamp', -12.5, '${day(EARLIER, 15)}', 2, NULL),
       (17, 1, 'Returned set', -20, '${day(LATER, 7)}', NULL, NULL),
       (18, 1, 'Two trips', 30, '${day(LATER, 8)}', NULL, NULL)`,
    // A refund split across groups, and a split with both parts in one category.
    `INSERT INTO transaction_splits (transaction_id, budget_category_id, amount) VALUES
       (13, 2, 80), (13, 3, 40), (17, 4, 5), (17, 5, 15), (18, 5, 10), (18, 5, 20)`,
  ];
  for (const sql of statements) await dbRun(sql);
}

beforeEach(freshDbWithFixture);

async function rendered(path, action) {
  const page = stubPage(path);
  await action();
  return page.html;
}

const money = (text) => {
  assert.ok(text !== undefined, "a figure is shown");
  const n = Number(String(text).replace(/[$,+]/g, ""));
  assert.ok(Number.isFinite(n), text);
  return n;
};
// Rounded to the cent, without a negative zero.
const cents = (n) => Math.round(n * 100) / 100 || 0;
const total = (values) => cents(values.reduce((s, v) => s + v, 0));

// What every screen shows for one month: the budget's Spent cells, each
// category's page and drawer (header, rows added up, rows' dates), Reports'
// bars and trend, and for the current month the dashboard's Spent.
async function screens(month) {
  const budget = await rendered(`/budgets/${month}`, () => new BudgetsController().show({ month }));
  const reports = await loadReports(month);
  const bars = new Map(reports.spendingByCategory.map((r) => [r.name, r.amount]));
  const shown = { categories: {}, bars, trend: reports.monthlyTrend.at(-1) };
  for (const [name, id] of Object.entries(CATEGORIES[month])) {
    const row = budget.slice(budget.indexOf(`id="budget_category_${id}"`));
    const page = await rendered(`/budget_categories/${id}`, () => new BudgetCategoriesController().transactions());
    const pageRows = [...page.matchAll(/<div class="shrink-0 text-right"><span class="font-black [^"]+">([^<]+)</g)];
    const txns = await Transaction.forBudgetCategory(id);
    const drawer = transactionRows(txns, await BudgetCategory.spentAmount(id));
    const drawerRows = [...drawer.matchAll(/<span class="shrink-0 text-sm"><span class="font-black [^"]+">([^<]+)</g)];
    shown.categories[name] = {
      budget: money(/data-budget-category-spent[^>]*>(?:<span[^>]*>Spent<\/span>)?([^<]+)</.exec(row)?.[1]),
      page: pageRows.length ? money(/>([^<>]+) spent</.exec(page)?.[1]) : 0,
      pageRows: total(pageRows.map((m) => money(m[1]))),
      drawer: txns.length ? money(/>([^<>]+) spent</.exec(drawer)?.[1]) : 0,
      drawerRows: total(drawerRows.map((m) => money(m[1]))),
      dates: txns.map((t) => t.date.slice(0, 7)),
    };
  }
  if (month === currentMonth()) {
    const dashboard = await rendered("/", () => new DashboardController().show());
    shown.dashboard = money(/>Spent<\/p><p[^>]*>([^<]+)</.exec(dashboard)?.[1]);
  }
  return shown;
}

async function assertMonth(month, want) {
  const shown = await screens(month);
  for (const name of Object.keys(CATEGORIES[month])) {
    const figure = want[name];
    const c = shown.categories[name];
    assert.deepEqual(
      [c.budget, c.page, c.pageRows, c.drawer, c.drawerRows],
      [figure, figure, figure, figure, figure],
      `${month} ${name}: budget, page, page rows, drawer, drawer rows`,
    );
    assert.ok(c.dates.every((m) => m === month), `${month} ${name} lists only its month: ${c.dates}`);
    assert.equal(shown.bars.get(name) ?? 0, figure, `${month} ${name} in Reports`);
  }
  assert.equal(shown.bars.get("Unassigned") ?? 0, want.Unassigned, `${month} Unassigned in Reports`);
  const categorised = total(Object.keys(CATEGORIES[month]).map((name) => want[name]));
  assert.deepEqual(shown.trend, { month, amount: cents(categorised + want.Unassigned) }, `${month} trend`);
  assert.equal(shown.trend.amount, total([...shown.bars.values()]), `${month} trend is the sum of the bars`);
  if (shown.dashboard !== undefined) assert.equal(shown.dashboard, categorised, `${month} dashboard Spent`);
}

const unassignedIds = async () => {
  const page = await rendered("/transactions/unassigned", () => new TransactionsController().unassigned());
  const listed = [...page.matchAll(/data-transaction-id="(\d+)"/g)].map((m) => Number(m[1]));
  assert.deepEqual((await Transaction.unassigned()).map((t) => t.id), listed);
  assert.equal(await Transaction.unassignedCount(), listed.length);
  return listed;
};

const plus = (month, changes) => {
  const figures = { ...BASE[month] };
  for (const [name, delta] of Object.entries(changes)) figures[name] = cents(figures[name] + delta);
  return figures;
};

// Every route by which a stored transaction's date changes.
const bankAttrs = (date) => ({ account_id: 1, amount: 22.4, date, name: "Electric", merchant_name: null, pending: 0, plaid_category: null });
const ROUTES = [
  ["moved by hand", (id, date) => Transaction.updateDate(id, date)],
  ["the bank reports a new date", (_id, date) => Transaction.upsertByPlaidId("bank-electric", bankAttrs(date))],
  ["a sync page reports a new date", (_id, date) => Transaction.upsertAllByPlaidId([["bank-electric", bankAttrs(date)]])],
  ["left so by an earlier version", async (id, date) => {
    await dbRun("UPDATE transactions SET date = ? WHERE id = ?", [date, id]);
    await dbRun("DELETE FROM schema_migrations WHERE version IN (28, 29)");
    await runMigrations();
  }],
];

test("before any move every screen of both months agrees", async () => {
  await assertMonth(EARLIER, BASE[EARLIER]);
  await assertMonth(LATER, BASE[LATER]);
  assert.deepEqual(await unassignedIds(), []);
});

for (const [route, move] of ROUTES) {
  test(`a date that moves into the next month takes that month's category of the same name: ${route}`, async () => {
    const log = console.log;
    console.log = () => {};
    try {
      await move(ELECTRIC, day(LATER, 3));
    } finally {
      console.log = log;
    }
    const [tx] = await dbExec("SELECT date, budget_category_id FROM transactions WHERE id = ?", [ELECTRIC]);
    assert.deepEqual(tx, { date: day(LATER, 3), budget_category_id: CATEGORIES[LATER].Utilities });
    await assertMonth(EARLIER, plus(EARLIER, { Utilities: -22.4 }));
    await assertMonth(LATER, plus(LATER, { Utilities: 22.4 }));
    assert.deepEqual(await unassignedIds(), []);
    // Its card offers the new month's Utilities, chosen.
    const list = await rendered("/transactions", () => new TransactionsController().index({}));
    const card = list.slice(list.indexOf(`data-transaction-id="${ELECTRIC}"`));
    assert.match(card.slice(0, card.indexOf("</select>")), new RegExp(`<option value="${CATEGORIES[LATER].Utilities}" selected>`));
  });
}

// Two budgets of their own across a year's end, each with Utilities and Groceries in "Bills".
const YEAR_END = { december: 7, january: 8, januaryGroceries: 9 };
async function addYearEnd() {
  await dbRun("INSERT INTO budgets (id, user_id, month, total_income) VALUES (3, 1, '2030-12-01', 0), (4, 1, '2031-01-01', 0)");
  await dbRun(`INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES
    (7, 3, 1, 'Utilities', 100), (8, 4, 1, 'Utilities', 100), (9, 4, 1, 'Groceries', 300)`);
}
const bankMove = (id, date, attrs) => Transaction.upsertAllByPlaidId([[id, { ...bankAttrs(date), ...attrs }]]);

test("moves: no such category, split parts, within the month and back again, over a year's end, by the bank", async () => {
  const cases = [
    {
      name: "a category of the same name in another group has no match: unassigned",
      moves: [[CONCERT, day(LATER, 3)]],
      earlier: { Fun: -15 },
      later: { Unassigned: 15 },
      unassigned: [CONCERT],
      categories: { [CONCERT]: null },
    },
    {
      name: "each split part follows on its own: Groceries finds its match, Fun's part waits",
      moves: [[TARGET_RUN, day(LATER, 2)]],
      earlier: { Groceries: -80, Fun: -40 },
      later: { Groceries: 80, Unassigned: 40 },
      unassigned: [TARGET_RUN],
      parts: { [TARGET_RUN]: [CATEGORIES[LATER].Groceries, 0] },
    },
    {
      name: "a move within the month keeps the category",
      moves: [[ELECTRIC, day(EARLIER, 5)]],
      earlier: {},
      later: {},
      unassigned: [],
      categories: { [ELECTRIC]: CATEGORIES[EARLIER].Utilities },
    },
    {
      name: "moved there and back, it is the first month's again",
      moves: [[ELECTRIC, day(LATER, 3)], [ELECTRIC, day(EARLIER, 28)]],
      earlier: {},
      later: {},
      unassigned: [],
      categories: { [ELECTRIC]: CATEGORIES[EARLIER].Utilities },
    },
    {
      name: "over a year's end: December's category, then January's",
      setup: addYearEnd,
      moves: [[ELECTRIC, "2030-12-31"], [ELECTRIC, "2031-01-01"]],
      earlier: { Utilities: -22.4 },
      later: {},
      unassigned: [],
      categories: { [ELECTRIC]: YEAR_END.january },
    },
    {
      name: "moved by exactly a year: the new year's January, not the old one's",
      setup: async () => {
        await addYearEnd();
        await dbRun("INSERT INTO budgets (id, user_id, month, total_income) VALUES (5, 1, '2030-01-01', 0)");
        await dbRun(`INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES
          (20, 5, 1, 'Utilities', 100), (21, 5, 1, 'Groceries', 300)`);
      },
      moves: [[ELECTRIC, "2030-01-15"], [TARGET_RUN, "2030-01-09"], [ELECTRIC, "2031-01-15"], [TARGET_RUN, "2031-01-09"]],
      earlier: { Utilities: -22.4, Groceries: -80, Fun: -40 },
      later: {},
      unassigned: [TARGET_RUN],
      categories: { [ELECTRIC]: YEAR_END.january },
      parts: { [TARGET_RUN]: [YEAR_END.januaryGroceries, 0] },
    },
    {
      name: "into a month without a budget: no category, waiting for one",
      moves: [[ELECTRIC, "2031-06-15"], [TARGET_RUN, "2031-06-16"]],
      earlier: { Utilities: -22.4, Groceries: -80, Fun: -40 },
      later: {},
      unassigned: [TARGET_RUN, ELECTRIC],
      categories: { [ELECTRIC]: null },
      parts: { [TARGET_RUN]: [0, 0] },
    },
    {
      name: "the bank changes the date and the amount at once",
      setup: addYearEnd,
      move: (_id, date) => bankMove("bank-electric", date, { amount: 31.6 }),
      moves: [[ELECTRIC, "2031-01-04"]],
      earlier: { Utilities: -22.4 },
      later: {},
      unassigned: [],
      categories: { [ELECTRIC]: YEAR_END.january },
    },
    {
      name: "the bank moves a split transaction over a year's end: each part finds its own",
      setup: async () => {
        await addYearEnd();
        await dbRun("UPDATE transactions SET plaid_transaction_id = 'bank-target' WHERE id = ?", [TARGET_RUN]);
      },
      move: (_id, date) => bankMove("bank-target", date, { name: "Target run", amount: 120 }),
      moves: [[TARGET_RUN, "2031-01-09"]],
      earlier: { Groceries: -80, Fun: -40 },
      later: {},
      unassigned: [TARGET_RUN],
      parts: { [TARGET_RUN]: [YEAR_END.januaryGroceries, 0] },
    },
  ];
  for (const c of cases) {
    await freshDbWithFixture();
    await c.setup?.();
    for (const [id, date] of c.moves) await (c.move ?? ((i, d) => Transaction.updateDate(i, d)))(id, date);
    for (const [id, category] of Object.entries(c.categories ?? {})) {
      assert.equal((await Transaction.find(Number(id))).budget_category_id, category, c.name);
    }
    for (const [id, parts] of Object.entries(c.parts ?? {})) {
      const stored = await dbExec("SELECT budget_category_id FROM transaction_splits WHERE transaction_id = ? ORDER BY id", [id]);
      assert.deepEqual(stored.map((p) => p.budget_category_id), parts, c.name);
    }
    await assertMonth(EARLIER, plus(EARLIER, c.earlier));
    await assertMonth(LATER, plus(LATER, c.later));
    assert.deepEqual(await unassignedIds(), c.unassigned, c.name);
  }
});

test("an entry whose category belongs to another month than its date takes its own month's", async () => {
  const data = new FormData();
  const fields = { transaction_type: "expense", date: day(LATER, 9), name: "Phone", amount: "40", account_id: "1",
    budget_category_id: String(CATEGORIES[EARLIER].Utilities), notes: "" };
  for (const [k, v] of Object.entries(fields)) data.append(k, v);
  const tx = await createFromFormData(data);
  assert.equal(tx.budget_category_id, CATEGORIES[LATER].Utilities);
  await assertMonth(EARLIER, BASE[EARLIER]);
  await assertMonth(LATER, plus(LATER, { Utilities: 40 }));
});

test("a file from before with transactions and parts under another month's categories is put right", async () => {
  // As earlier versions left a moved transaction, a moved split and a moved one without a match.
  await dbRun("UPDATE transactions SET date = ? WHERE id IN (?, ?, ?)", [day(LATER, 3), ELECTRIC, CONCERT, TARGET_RUN]);
  const stamp = "2020-01-01T00:00:00.000Z";
  await dbRun("UPDATE transactions SET updated_at = ?", [stamp]);
  await dbRun("DELETE FROM schema_migrations WHERE version IN (28, 29)");
  const log = console.log;
  console.log = () => {};
  try {
    await runMigrations();
  } finally {
    console.log = log;
  }
  const rows = await dbExec("SELECT id, budget_category_id, updated_at FROM transactions WHERE id IN (10, 11, 12) ORDER BY id");
  assert.deepEqual(rows.map((r) => [r.id, r.budget_category_id, r.updated_at === stamp]), [
    [ELECTRIC, CATEGORIES[LATER].Utilities, false],
    [11, CATEGORIES[EARLIER].Utilities, true],
    [CONCERT, null, false],
  ]);
  await assertMonth(EARLIER, plus(EARLIER, { Utilities: -22.4, Fun: -55, Groceries: -80 }));
  await assertMonth(LATER, plus(LATER, { Utilities: 22.4, Groceries: 80, Unassigned: 55 }));
  assert.deepEqual(await unassignedIds(), [TARGET_RUN, CONCERT]);
});

test("a category's rows read alike on its page and in its drawer: a split's part beside its whole, a refund negative", async () => {
  const id = CATEGORIES[EARLIER].Groceries;
  const page = await rendered(`/budget_categories/${id}`, () => new BudgetCategoriesController().transactions());
  const txns = await Transaction.forBudgetCategory(id);
  const drawer = transactionRows(txns, await BudgetCategory.spentAmount(id));
  for (const html of [page, drawer]) {
    assert.match(html, /text-red-600">\$80\.00<\/span><span[^>]*> of \$120\.00<\/span>/);
    assert.match(html, /text-green-600">-\$12\.50</);
    assert.match(html, />\$67\.50 spent</);
  }
});
