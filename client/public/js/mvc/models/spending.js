// What counts as spending, written once for every screen that sums it.
//
// A transaction with parts counts only through them, each part under its own
// category with the sign of its transaction's amount (parts are stored
// positive); one without parts counts whole under its direct category, NULL
// when it has none. A refund (negative amount) lowers spending. Deleted,
// income and transfer rows never count.

// The "+" keeps the planner off the indexes that lead with deleted_at, which nearly
// every row matches: each half then starts from what narrows it (the categories'
// rows and parts, or the date range).
const COUNTS = "+t.deleted_at IS NULL AND t.is_income = 0 AND t.untracked = 0";

/** SQL true for a transaction `alias` that has split parts: one probe of the parts' index. */
export const hasParts = (alias = "t") =>
  `EXISTS (SELECT 1 FROM transaction_splits WHERE transaction_id = ${alias}.id)`;

/**
 * The rows (`category_id`, `amount`, `date`) that count as spending, as a
 * subquery. `where(categoryColumn)` narrows both halves (it may also name the
 * transaction as `t`); its values `bind` are bound once per half, so the answer
 * carries them twice.
 */
export function spendingEntries(where = () => "1", bind = []) {
  const sql = `SELECT t.budget_category_id AS category_id, t.amount AS amount, t.date AS date
      FROM transactions t
     WHERE ${COUNTS} AND NOT ${hasParts("t")} AND (${where("t.budget_category_id")})
    UNION ALL
    SELECT s.budget_category_id AS category_id,
           CASE WHEN t.amount < 0 THEN -s.amount ELSE s.amount END AS amount, t.date AS date
      FROM transaction_splits s
      INNER JOIN transactions t ON t.id = s.transaction_id
     WHERE ${COUNTS} AND (${where("s.budget_category_id")})`;
  return { sql, bind: [...bind, ...bind] };
}
