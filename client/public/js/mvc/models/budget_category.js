import { ApplicationModel, roundCents } from "./application_model.js";

// Signed: refunds (negative amounts) lower the figure. Income never counts;
// a transaction deleted for good drops out of the split half through the join.
const SPENT_SQL = `SELECT
    COALESCE((SELECT SUM(amount) FROM transactions
               WHERE budget_category_id = ? AND deleted_at IS NULL AND is_income = 0), 0)
  + COALESCE((SELECT SUM(ts.amount) FROM transaction_splits ts
               INNER JOIN transactions t ON t.id = ts.transaction_id
               WHERE ts.budget_category_id = ? AND t.deleted_at IS NULL AND t.is_income = 0), 0)
  AS spent`;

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

  // Every copy is awaited before a failure is reported, so the caller never
  // moves on while some inserts are still running.
  static async copyFromBudget(fromBudgetId, toBudgetId) {
    const source = await this.exec("SELECT * FROM budget_categories WHERE budget_id = ?", [
      fromBudgetId,
    ]);
    const results = await Promise.allSettled(
      source.map((c) =>
        this.create({
          name: c.name,
          emoji: c.emoji,
          planned_amount: c.planned_amount,
          budget_id: toBudgetId,
          category_group_id: c.category_group_id,
        }),
      ),
    );
    const failed = results.find((r) => r.status === "rejected");
    if (failed) throw failed.reason;
  }

  static async spentAmount(budgetCategoryId) {
    const rows = await this.exec(SPENT_SQL, [budgetCategoryId, budgetCategoryId]);
    return roundCents(rows[0]?.spent);
  }
}
