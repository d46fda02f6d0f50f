// Rows written with plain SQL, so the tests do not lean on the models they check.
import { dbExec, dbRun } from "/js/db.js";

async function insert(table, row) {
  const keys = Object.keys(row);
  await dbRun(
    `INSERT INTO ${table} (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`,
    keys.map((k) => row[k]),
  );
  const [{ id }] = await dbExec(`SELECT MAX(id) AS id FROM ${table}`);
  return id;
}

export const addGroup = (row = {}) => insert("category_groups", { name: "Living", position: 0, ...row });

export const addBudget = (row = {}) =>
  insert("budgets", { user_id: 1, month: "2026-03-01", total_income: 0, ...row });

export const addCategory = (row) =>
  insert("budget_categories", { name: "Groceries", planned_amount: 0, ...row });

export const addItem = (row = {}) =>
  insert("plaid_items", { user_id: 1, institution_name: "First Bank", ...row });

export const addAccount = (row) =>
  insert("accounts", { name: "Checking", account_type: "depository", subtype: "checking", ...row });

export const addTransaction = (row) =>
  insert("transactions", { name: "Shop", amount: 10, date: "2026-03-10", ...row });

export const addSplit = (row) => insert("transaction_splits", row);

export const rows = (text, bind = []) => dbExec(text, bind);
export const sql = (text, bind = []) => dbRun(text, bind);

// One account under one bank item, the least that a transaction needs.
export async function anAccount() {
  const itemId = await addItem();
  return addAccount({ plaid_item_id: itemId, plaid_account_id: "acc-1" });
}
