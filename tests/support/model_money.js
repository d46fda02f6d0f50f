// One page-side run of the models' money rules, for both targets: amounts
// that are not money are refused before writing, sums come back in cents.
// Runs in the page (it is handed over as source), so it imports by URL.
export async function modelMoneyChecks() {
  const { Transaction } = await import("/js/mvc/models/transaction.js");
  const { BudgetCategory } = await import("/js/mvc/models/budget_category.js");
  const { dbExec, dbRun } = await import("/js/db.js");
  await dbRun("DELETE FROM transactions");
  await dbRun("INSERT INTO category_groups (name) VALUES ('Money')");
  const category = await BudgetCategory.create({ budget_id: 1, category_group_id: 1, name: "Coffee", planned_amount: 1 });
  const refusals = [];
  for (const amount of ["abc", NaN, Infinity]) {
    try {
      await Transaction.create({ account_id: 1, amount, date: "2026-01-02", name: "bad" });
      refusals.push("written");
    } catch (err) {
      refusals.push(err?.message ?? String(err));
    }
  }
  for (let i = 0; i < 10; i++) {
    await Transaction.create({ account_id: 1, amount: 0.1, date: "2026-01-03", name: "tenth", budget_category_id: category.id });
  }
  const [{ n }] = await dbExec("SELECT COUNT(*) AS n FROM transactions WHERE name = 'bad'");
  return { refusals, written: n, sum: await Transaction.sum("amount"), spent: await BudgetCategory.spentAmount(category.id) };
}

export const MODEL_MONEY_ANSWERS = {
  refusals: [
    'Amount must be a finite number, got "abc" for amount',
    "Amount must be a finite number, got NaN for amount",
    "Amount must be a finite number, got Infinity for amount",
  ],
  written: 0,
  sum: 1,
  spent: 1,
};
