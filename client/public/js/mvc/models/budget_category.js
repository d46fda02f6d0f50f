import { ApplicationModel } from "./application_model.js";
import { roundCents } from "../../money.js";

import { hasParts, spendingEntries } from "./spending.js";

// One grouped statement for the spending of many categories at once.
function spentSql(where, bind) {
  const entries = spendingEntries(where, bind);
  return {
    sql: `SELECT category_id, SUM(amount) AS spent FROM (${entries.sql}) GROUP BY category_id`,
    bind: entries.bind,
  };
}

export class BudgetCategory extends ApplicationModel {
  static get tableName() {
    return "budget_categories";
  }

  static async all() {
    return this.exec(
      `SELECT bc.*, b.month AS budget_month
         FROM budget_categories bc
         INNER JOIN budgets b ON b.id = bc.budget_id
        ORDER BY budget_month DESC, bc.name`,
    );
  }

  static async forBudget(budgetId) {
    return this.exec(
      `SELECT bc.*, cg.name AS group_name, cg.position AS group_position
         FROM budget_categories bc
         INNER JOIN category_groups cg ON cg.id = bc.category_group_id
        WHERE bc.budget_id = ?
        ORDER BY cg.position, bc.name`,
      [budgetId],
    );
  }

  // Copies every category of one budget (also one whose group is gone) into
  // another, unless that one already shows categories. One statement, so two
  // copies that race (a double click, two windows) cannot both find the month
  // empty: the second copies nothing.
  static async copyFromBudget(fromBudgetId, toBudgetId) {
    const stamp = this.now();
    await this.run(
      `INSERT INTO budget_categories (name, emoji, planned_amount, budget_id, category_group_id, created_at, updated_at)
       SELECT name, emoji, planned_amount, ?, category_group_id, ?, ?
         FROM budget_categories
        WHERE budget_id = ?
          AND NOT EXISTS (SELECT 1 FROM budget_categories shown
                            INNER JOIN category_groups cg ON cg.id = shown.category_group_id
                           WHERE shown.budget_id = ?)
        ORDER BY id`,
      [toBudgetId, stamp, stamp, fromBudgetId, toBudgetId],
    );
  }

  // The categories of the budgets of the given month keys, newest month first, by name.
  static async forMonths(months) {
    const keys = [...new Set((months ?? []).map((m) => String(m).slice(0, 7)))];
    if (keys.length === 0) return [];
    return this.exec(
      `SELECT bc.*, b.month AS budget_month
         FROM budget_categories bc
         INNER JOIN budgets b ON b.id = bc.budget_id
        WHERE SUBSTR(b.month, 1, 7) IN (${keys.map(() => "?").join(", ")})
        ORDER BY budget_month DESC, bc.name`,
      keys,
    );
  }

  /** The spent amount of every category of a budget: a Map from category id to amount. */
  static async spentByBudget(budgetId) {
    const { sql, bind } = spentSql(
      (category) => `${category} IN (SELECT id FROM budget_categories WHERE budget_id = ?)`,
      [budgetId],
    );
    const rows = await this.exec(sql, bind);
    return new Map(rows.map((r) => [Number(r.category_id), roundCents(r.spent)]));
  }

  static async spentAmount(budgetCategoryId) {
    const { sql, bind } = spentSql((category) => `${category} = ?`, [budgetCategoryId]);
    const rows = await this.exec(sql, bind);
    return roundCents(rows[0]?.spent);
  }

  /**
   * What deleting the category would leave without one: its live transactions
   * (those listed under it directly, without parts) and the split parts of live
   * transactions in it, as { transactions, parts }.
   */
  static async holdings(budgetCategoryId) {
    const rows = await this.exec(
      `SELECT (SELECT COUNT(*) FROM transactions t
                WHERE t.budget_category_id = ? AND t.deleted_at IS NULL AND NOT ${hasParts("t")}) AS transactions,
              (SELECT COUNT(*) FROM transaction_splits s INNER JOIN transactions t ON t.id = s.transaction_id
                WHERE s.budget_category_id = ? AND t.deleted_at IS NULL) AS parts`,
      [budgetCategoryId, budgetCategoryId],
    );
    return { transactions: Number(rows[0]?.transactions) || 0, parts: Number(rows[0]?.parts) || 0 };
  }

  /**
   * Deletes the category; its transactions first lose it, so they wait to be
   * assigned again (cleared before the delete: a failure between the two leaves
   * the category, never money pointing nowhere). Split parts keep their
   * pointer, which the queries read as no category.
   */
  static async destroy(id) {
    await this.run("UPDATE transactions SET budget_category_id = NULL, updated_at = ? WHERE budget_category_id = ?", [this.now(), id]);
    await super.destroy(id);
  }

  /** `forBudget` with each category's `spent`, from one grouped statement. */
  static async forBudgetWithSpent(budgetId) {
    const [categories, spent] = await Promise.all([this.forBudget(budgetId), this.spentByBudget(budgetId)]);
    return categories.map((c) => ({ ...c, spent: spent.get(Number(c.id)) ?? 0 }));
  }
}
