// Manual entry, the split check and saving splits, against a real SQLite file.
import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { createFromFormData, dateProblem, entryProblem } from "/js/mvc/models/transaction_entry.js";
import { readSplitPairs, splitsMatch, saveSplits, removeSplits, TransactionSplitsController } from "/js/mvc/controllers/transaction_splits_controller.js";
import { splitStatus } from "/js/controllers/split_form_controller.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { TransactionSplit } from "/js/mvc/models/transaction_split.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { anAccount, addBudget, addCategory, addGroup, addTransaction, addSplit, rows } from "../models/fixtures.js";

const form = (fields) => {
  const data = new FormData();
  for (const [k, v] of Object.entries(fields)) data.append(k, v);
  return data;
};
const entry = (over = {}) => form({
  transaction_type: "expense", date: "2026-03-09", name: "Coffee", amount: "12.34",
  account_id: "", budget_category_id: "", notes: "", ...over,
});

describe("manual entry", () => {
  let accountId;
  let marchFood;
  let aprilFood;
  beforeEach(async () => {
    await freshDb();
    accountId = await anAccount();
    const group = await addGroup();
    marchFood = await addCategory({ budget_id: await addBudget({ month: "2026-03-01" }), category_group_id: group, name: "Food" });
    aprilFood = await addCategory({ budget_id: await addBudget({ month: "2026-04-01" }), category_group_id: group, name: "Food" });
  });

  test("income is stored negative; an expense is positive, or a refund (negative) when typed with a minus", async () => {
    const cases = [
      ["expense", "12.34", 12.34],
      ["expense", "-12.34", -12.34],
      ["income", "12.34", -12.34],
      ["income", "-12.34", -12.34],
      ["expense", "12,50", 12.5],
      ["expense", "$1,234.50", 1234.5],
      ["income", "999999999.99", -999999999.99],
    ];
    for (const [type, typed, stored] of cases) {
      const tx = await createFromFormData(entry({ transaction_type: type, amount: typed, account_id: String(accountId) }));
      assert.equal(tx.amount, stored, `${type} ${typed}`);
      assert.equal(tx.is_income, type === "income" ? 1 : 0);
    }
  });

  test("refuses an amount of 0 or of a billion and more, and a description of only spaces", async () => {
    const cases = [
      [{ amount: "0" }, "Enter an amount other than 0."],
      [{ amount: "-0.00" }, "Enter an amount other than 0."],
      [{ amount: "-0.004" }, "Enter at most two decimals: amounts are dollars and cents, such as 25.50."],
      [{ amount: "abc" }, "Enter the amount as a number in dollars, such as 12.50."],
      [{ amount: "1e3" }, "Write the amount out in full, such as 1000: an exponent (1e3) is not read."],
      [{ amount: "" }, "Enter an amount."],
      [{ amount: "1000000000" }, "Enter an amount below $1,000,000,000."],
      [{ amount: "99999999999999.99", transaction_type: "income" }, "Enter an amount below $1,000,000,000."],
      [{ name: "   " }, "Enter a description."],
      [{ name: "" }, "Enter a description."],
      [{ date: "20269-12-25" }, "Enter a date from 1900 to 2100."],
      [{ date: "0001-01-01" }, "Enter a date from 1900 to 2100."],
      [{ date: "9999-12-31" }, "Enter a date from 1900 to 2100."],
      [{ date: "1899-12-31" }, "Enter a date from 1900 to 2100."],
      [{ date: "2101-01-01" }, "Enter a date from 1900 to 2100."],
      [{ date: "2026-02-30" }, "Enter a date that exists on the calendar."],
      [{ date: "2026-13-01" }, "Enter a date that exists on the calendar."],
      [{ date: "2026-00-10" }, "Enter a date that exists on the calendar."],
      [{ date: "" }, "Enter a date."],
    ];
    for (const [over, message] of cases) {
      assert.equal(entryProblem(entry(over)), message, JSON.stringify(over));
      await assert.rejects(() => createFromFormData(entry(over)), { name: "RangeError", message }, JSON.stringify(over));
    }
    assert.equal((await rows("SELECT COUNT(*) AS n FROM transactions"))[0].n, 0);
    const tx = await createFromFormData(entry({ name: "  Coffee beans \t" }));
    assert.equal(tx.name, "Coffee beans");
    // The ends of the range are taken.
    for (const date of ["1900-01-01", "2100-12-31", "2024-02-29"]) assert.equal(dateProblem(date), null, date);
  });

  test("stores every field; no account goes to Cash, made once with its bank item", async () => {
    const first = await createFromFormData(entry({ date: "2026-04-09", budget_category_id: String(aprilFood), notes: "with milk" }));
    const second = await createFromFormData(entry({ name: "Tea" }));
    const cash = await rows("SELECT a.id, a.name, pi.institution_name FROM accounts a JOIN plaid_items pi ON pi.id = a.plaid_item_id WHERE a.plaid_account_id = 'cash'");
    assert.equal(cash.length, 1);
    assert.equal(cash[0].institution_name, "Cash");
    assert.equal((await rows("SELECT COUNT(*) AS n FROM plaid_items WHERE institution_id = 'cash'"))[0].n, 1);
    assert.equal(first.account_id, cash[0].id);
    assert.equal(second.account_id, cash[0].id);
    // The category of that exact month, though another month has one of the same name.
    assert.equal(first.budget_category_id, aprilFood);
    assert.equal(first.notes, "with milk");
    assert.deepEqual(
      { name: first.name, date: first.date, pending: first.pending, untracked: first.untracked,
        plaid_transaction_id: first.plaid_transaction_id, merchant_name: first.merchant_name, original_date: first.original_date },
      { name: "Coffee", date: "2026-04-09", pending: 0, untracked: 0, plaid_transaction_id: null, merchant_name: null, original_date: null },
    );
    assert.ok(first.created_at && first.created_at === first.updated_at);
    assert.equal(second.notes, null, "an empty note is stored as null");
    assert.equal(second.budget_category_id, null);
  });

  test("income keeps no category even when one was chosen", async () => {
    const tx = await createFromFormData(entry({ transaction_type: "income", budget_category_id: String(marchFood), account_id: String(accountId) }));
    assert.equal(tx.budget_category_id, null);
    assert.deepEqual((await Transaction.incomeForMonth("2026-03")).map((t) => t.id), [tx.id]);
  });
});

describe("split check", () => {
  test("status text, colour and whether saving is allowed", () => {
    const cases = [
      [42.5, ["20", "22.50"], "✓ Amounts match", "text-green-600", true],
      [42.5, ["20", "20"], "$2.50 remaining", "text-red-600", false],
      [42.5, ["20", "25"], "$2.50 over", "text-red-600", false],
      [42.5, ["", ""], "", null, false],
      [42.5, ["abc", ""], "Enter the amount as a number in dollars, such as 12.50.", "text-red-600", false],
      [1500, ["1000", "400"], "$100.00 remaining", "text-red-600", false],
      [1500, ["265.5", ""], "$1,234.50 remaining", "text-red-600", false],
      [42.5, ["20", "22,50"], "✓ Amounts match", "text-green-600", true],
      [42.5, ["20", "1e3"], "Write the amount out in full, such as 1000: an exponent (1e3) is not read.", "text-red-600", false],
      [0.3, ["0.1", "0.2"], "✓ Amounts match", "text-green-600", true],
      [0, ["0.01", ""], "$0.01 over", "text-red-600", false],
    ];
    for (const [total, amounts, text, colour, ok] of cases) {
      const s = splitStatus(total, amounts);
      const label = `${total} ${amounts}`;
      assert.equal(s.text, text, label);
      assert.equal(s.className, colour ? `text-xs font-bold ${colour}` : "text-xs font-bold", label);
      if (s.entered !== 0) assert.equal(s.matches, ok, label);
      else assert.equal(ok, false, label);
    }
  });

  test("pairs keep only a category and an amount above zero; a save needs two summing to the total", () => {
    const data = form({});
    for (const [c, a] of [["3", "20"], ["", "5"], ["4", "0"], ["0", "5"], ["x", "1"], ["5", "22.5"], ["6", "-1"]]) {
      data.append("splits[][budget_category_id]", c);
      data.append("splits[][amount]", a);
    }
    const pairs = readSplitPairs(data);
    assert.deepEqual(pairs, [{ budget_category_id: 3, amount: 20 }, { budget_category_id: 5, amount: 22.5 }]);
    assert.equal(splitsMatch(42.5, pairs), true);
    assert.equal(splitsMatch(42.5, [{ budget_category_id: 3, amount: 42.5 }]), false, "one part is no split");
    assert.equal(splitsMatch(42.51, pairs), false);
    assert.equal(splitsMatch(0, []), false);
  });
});

describe("saving splits", () => {
  let txId;
  let food;
  let fun;
  let rent;
  beforeEach(async () => {
    await freshDb();
    const accountId = await anAccount();
    const budgetId = await addBudget({ month: "2026-03-01" });
    const group = await addGroup();
    food = await addCategory({ budget_id: budgetId, category_group_id: group, name: "Food" });
    fun = await addCategory({ budget_id: budgetId, category_group_id: group, name: "Fun" });
    rent = await addCategory({ budget_id: budgetId, category_group_id: group, name: "Rent" });
    txId = await addTransaction({ account_id: accountId, amount: 42.5, date: "2026-03-05", budget_category_id: food });
    await addSplit({ transaction_id: txId, budget_category_id: rent, amount: 40 });
    await addSplit({ transaction_id: txId, budget_category_id: rent, amount: 2.5 });
  });

  test("replaces the whole set in form order and clears the direct category", async () => {
    await saveSplits(txId, [{ budget_category_id: fun, amount: 22.5 }, { budget_category_id: food, amount: 20 }]);
    const parts = await rows("SELECT budget_category_id, amount, created_at FROM transaction_splits WHERE transaction_id = ? ORDER BY id", [txId]);
    assert.deepEqual(parts.map((p) => [p.budget_category_id, p.amount]), [[fun, 22.5], [food, 20]]);
    assert.ok(parts.every((p) => p.created_at));
    const tx = await Transaction.find(txId);
    assert.equal(tx.budget_category_id, null);
    assert.ok(!(await Transaction.unassigned()).some((t) => t.id === txId), "a split transaction waits for no category");
    const spent = async () =>
      [await BudgetCategory.spentAmount(food), await BudgetCategory.spentAmount(fun), await BudgetCategory.spentAmount(rent)];
    assert.deepEqual(await spent(), [20, 22.5, 0]);
    assert.equal((await TransactionSplit.forTransaction(txId)).length, 2);

    // Taking every part off returns it to the unassigned ones, and the figures follow.
    await removeSplits(txId);
    assert.deepEqual(await TransactionSplit.forTransaction(txId), []);
    assert.deepEqual((await Transaction.unassigned()).map((t) => t.id), [txId]);
    assert.deepEqual(await spent(), [0, 0, 0]);
  });

  test("a split transaction that also has a category keeps none when its split is removed", async () => {
    // The set-up's transaction is assigned to Food and split into Rent: only the parts count.
    assert.deepEqual([await BudgetCategory.spentAmount(food), await BudgetCategory.spentAmount(rent)], [0, 42.5]);
    await removeSplits(txId);
    assert.equal((await Transaction.find(txId)).budget_category_id, null);
    assert.deepEqual([await BudgetCategory.spentAmount(food), await BudgetCategory.spentAmount(rent)], [0, 0]);
    assert.equal(await Transaction.unassignedCount(), 1);
  });

  test("the dialog offers its month's categories, or every month's when that month has no budget", async () => {
    const other = await addBudget({ month: "2026-04-01" });
    await addCategory({ budget_id: other, category_group_id: (await rows("SELECT id FROM category_groups"))[0].id, name: "April" });
    const offered = async (date) =>
      (await new TransactionSplitsController()._categoriesForTransaction({ date })).map((c) => c.name);
    assert.deepEqual(await offered("2026-03-05"), ["Food", "Fun", "Rent"]);
    assert.deepEqual(await offered("2026-04-30"), ["April"]);
    const everything = ["April", "Food", "Fun", "Rent"];
    for (const date of ["2026-07-01", "", null, "05/03/2026"]) assert.deepEqual(await offered(date), everything, String(date));
  });

  test("money in stores positive parts that sum to its absolute amount", async () => {
    const accountId = (await rows("SELECT id FROM accounts LIMIT 1"))[0].id;
    const refund = await addTransaction({ account_id: accountId, amount: -30, date: "2026-03-06" });
    const total = Math.abs(-30);
    const pairs = [{ budget_category_id: food, amount: 10 }, { budget_category_id: fun, amount: 20 }];
    assert.equal(splitsMatch(total, pairs), true);
    await saveSplits(refund, pairs);
    const amounts = (await rows("SELECT amount FROM transaction_splits WHERE transaction_id = ? ORDER BY id", [refund])).map((r) => r.amount);
    assert.deepEqual(amounts, [10, 20]);
  });
});
