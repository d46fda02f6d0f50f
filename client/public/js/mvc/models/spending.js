// What counts as spending, written once for every screen that sums it.
//
// A transaction with parts counts only through them, each part under its own
// category with the sign of its transaction's amount (parts are stored
// positive); one without parts counts whole under its direct category, NULL
// when it has none. A refund (negative amount) lowers spending of its category.
// Money in without a category (none, or one that was deleted) is no spending at
// all until the user assigns it or marks it as income; money out without one
// still counts. Deleted, income and transfer rows never count.

// The "+" keeps the planner off the indexes that lead with deleted_at, which nearly
// every row matches: each half then starts from what narrows it (the categories'
// rows and parts, or the date range).
const COUNTS = "+t.deleted_at IS NULL AND t.is_income = 0 AND t.untracked = 0";

/** SQL true for a transaction `alias` that has split parts: one probe of the parts' index. */
export const hasParts = (alias = "t") =>
  `EXISTS (SELECT 1 FROM transaction_splits WHERE transaction_id = ${alias}.id)`;

/**
 * SQL true when `column` names a category that exists. Deleting a category leaves
 * the rows that point to it as they are (and a part's category cannot be
 * cleared), so every query reads a pointer to a missing category as none.
 */
export const categoryExists = (column) =>
  `EXISTS (SELECT 1 FROM budget_categories WHERE id = ${column})`;

/**
 * The rows (`category_id`, `amount`, `date`, `transaction_id`) that count as
 * spending, as a subquery. `where(categoryColumn)` narrows both halves (it may
 * also name the transaction as `t`); its values `bind` are bound once per half,
 * so the answer carries them twice. `category_id` may name a deleted category:
 * a caller that names the category joins it and reads a miss as unassigned.
 */
export function spendingEntries(where = () => "1", bind = []) {
  const sql = `SELECT t.budget_category_id AS category_id, t.amount AS amount, t.date AS date, t.id AS transaction_id
      FROM transactions t
     WHERE ${COUNTS} AND NOT ${hasParts("t")} AND (${where("t.budget_category_id")})
       AND (t.amount >= 0 OR ${categoryExists("t.budget_category_id")})
    UNION ALL
    SELECT s.budget_category_id AS category_id,
           CASE WHEN t.amount < 0 THEN -s.amount ELSE s.amount END AS amount, t.date AS date, t.id AS transaction_id
      FROM transaction_splits s
      INNER JOIN transactions t ON t.id = s.transaction_id
     WHERE ${COUNTS} AND (${where("s.budget_category_id")})
       AND (t.amount >= 0 OR ${categoryExists("s.budget_category_id")})`;
  return { sql, bind: [...bind, ...bind] };
}
