// The list's filters against a real SQLite file, through the paginator the screen uses.
import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { PER_PAGE } from "/js/mvc/controllers/transactions_controller.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { anAccount, addBudget, addCategory, addGroup, addItem, addAccount, addTransaction, addSplit, sql } from "../models/fixtures.js";

async function list(filters) {
  const paginator = Transaction.page(filters, PER_PAGE);
  const rows = await paginator.next();
  return { rows, names: rows.map((r) => r.name), paginator };
}

let accountId;
let otherAccountId;
let categoryId;

beforeEach(async () => {
  await freshDb();
  accountId = await anAccount();
  otherAccountId = await addAccount({ plaid_item_id: await addItem({ institution_name: "Other" }), name: "Savings", plaid_account_id: "acc-2" });
  const budgetId = await addBudget({ month: "2025-12-01" });
  categoryId = await addCategory({ budget_id: budgetId, category_group_id: await addGroup(), name: "Food" });
});

test("each filter narrows the list; conditions combine", async () => {
  const a = accountId;
  await addTransaction({ account_id: a, name: "Nov last", date: "2025-11-30" });
  await addTransaction({ account_id: a, name: "Dec first", date: "2025-12-01" });
  await addTransaction({ account_id: a, name: "Dec last", date: "2025-12-31", merchant_name: "COFFEE corner" });
  await addTransaction({ account_id: a, name: "Jan first", date: "2026-01-01" });
  await addTransaction({ account_id: otherAccountId, name: "Dec other", date: "2025-12-15" });
  await addTransaction({ account_id: a, name: "Dec gone", date: "2025-12-10", deleted_at: "2025-12-11T00:00:00.000Z" });
  await addTransaction({ account_id: a, name: "Sale 50% off", date: "2025-10-01" });
  await addTransaction({ account_id: a, name: "Paid 150 back", date: "2025-10-02" });
  await addTransaction({ account_id: a, name: "Paid 5x0", date: "2025-10-03" });

  const cases = [
    [{}, ["Jan first", "Dec last", "Dec other", "Dec first", "Nov last", "Paid 5x0", "Paid 150 back", "Sale 50% off"]],
    // The month runs from its first day up to, not including, the next month's first day.
    [{ month: "2025-12" }, ["Dec last", "Dec other", "Dec first"]],
    [{ month: "2025-11" }, ["Nov last"]],
    [{ account_id: String(otherAccountId) }, ["Dec other"]],
    [{ account_id: `${otherAccountId}abc` }, ["Dec other"]],
    [{ account_id: "abc" }, []],
    [{ month: "2025-12", account_id: String(a) }, ["Dec last", "Dec first"]],
    // Name or merchant name, ASCII case ignored.
    [{ q: "coffee" }, ["Dec last"]],
    [{ q: "DEC F" }, ["Dec first"]],
    // "%" and "_" act as wildcards: 50% matches every name holding 50.
    [{ q: "50%" }, ["Paid 150 back", "Sale 50% off"]],
    [{ q: "5_0" }, ["Paid 5x0"]],
    [{ q: "nothing like it" }, []],
  ];
  for (const [filters, expected] of cases) {
    assert.deepEqual((await list(filters)).names, expected, JSON.stringify(filters));
  }
});

test("the unassigned condition applies only for \"1\" and leaves split transactions out", async () => {
  const a = accountId;
  await addTransaction({ account_id: a, name: "open", date: "2025-12-05" });
  await addTransaction({ account_id: a, name: "assigned", date: "2025-12-04", budget_category_id: categoryId });
  await addTransaction({ account_id: a, name: "income", date: "2025-12-03", is_income: 1, amount: -100 });
  await addTransaction({ account_id: a, name: "transfer", date: "2025-12-02", untracked: 1 });
  const split = await addTransaction({ account_id: a, name: "split", date: "2025-12-01", amount: 30 });
  await addSplit({ transaction_id: split, budget_category_id: categoryId, amount: 10 });
  await addSplit({ transaction_id: split, budget_category_id: categoryId, amount: 20 });

  assert.deepEqual((await list({ unassigned: "1" })).names, ["open"]);
  for (const value of ["yes", "0", "true", ""]) {
    assert.equal((await list({ unassigned: value })).rows.length, 5, value);
  }
});

test("rows carry their account's name, empty when the account is gone; same-day rows newest id first", async () => {
  const first = await addTransaction({ account_id: accountId, name: "first", date: "2025-12-05" });
  const second = await addTransaction({ account_id: accountId, name: "second", date: "2025-12-05" });
  await addTransaction({ account_id: 999, name: "orphan", date: "2025-12-01" });
  const { rows } = await list({});
  assert.deepEqual(rows.map((r) => [r.id, r.account_name]), [[second, "Checking"], [first, "Checking"], [rows[2].id, ""]]);
  // Every column of the transaction survives the join, its own name included.
  assert.equal(rows[2].name, "orphan");
  assert.equal(rows[2].account_id, 999);
});

test("paging: 30 rows fit one page; a 31st brings a second page of one", async () => {
  for (const n of [30, 31]) {
    await freshDb();
    const a = await anAccount();
    for (let i = 1; i <= n; i++) {
      await sql("INSERT INTO transactions (account_id, name, amount, date) VALUES (?, ?, 1, ?)", [a, `t${i}`, `2025-12-${String((i % 28) + 1).padStart(2, "0")}`]);
    }
    const { rows, paginator } = await list({ month: "2025-12" });
    assert.equal(rows.length, 30);
    assert.equal(paginator.countLabel, `1\u201330 of ${n}`);
    assert.equal(paginator.hasMore, n > 30);
    if (n > 30) {
      assert.equal((await paginator.next()).length, 1);
      assert.equal(paginator.countLabel, "1\u201331 of 31");
      assert.equal(paginator.hasMore, false);
    }
  }
  await freshDb();
  const { paginator } = await list({ q: "x" });
  assert.equal(paginator.countLabel, "No results");
});
