import { ApplicationModel } from "./application_model.js";
import { roundCents } from "../../money.js";
import { categoryExists, hasParts, spendingEntries } from "./spending.js";
import { Paginator } from "../paginator.js";

// The live rules. Migration steps 19, 28 and 29 ran them as they stood then
// and keep their own copies of that text: a change here reaches no file's history.
//
// Live bank transactions that share account, date, amount and name: keep the
// earliest stored one. GROUP BY puts NULL names of one account/date/amount together.
const DEDUPLICATE_SQL = `DELETE FROM transactions
WHERE deleted_at IS NULL
  AND plaid_transaction_id IS NOT NULL
  AND id NOT IN (
    SELECT MIN(id) FROM transactions
    WHERE deleted_at IS NULL AND plaid_transaction_id IS NOT NULL
    GROUP BY account_id, date, amount, name
  )`;

// A transaction's category, and each of its split parts', belongs to the budget
// of the transaction's month. One that points into another month (the date was
// moved, or the bank changed it) takes that month's category of the same name
// and group, or none: NULL for a direct category; for a part, whose column
// cannot be NULL, the id 0, which no category has, so every query reads it as a
// category that is gone and lists the transaction as waiting for one.
// `transactionIds` is a subquery naming the transactions to look at (all
// when null); the statements touch only rows that point into another month.
const STAMP = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
const inMonthOf = (category, date) => `EXISTS (SELECT 1 FROM budget_categories c INNER JOIN budgets b ON b.id = c.budget_id
      WHERE c.id = ${category} AND SUBSTR(b.month, 1, 7) = SUBSTR(${date}, 1, 7))`;
// From the month's budgets to their categories by the budget index, not through every category.
const sameCategoryInMonthOf = (category, date) => `(SELECT n.id FROM budget_categories o, budget_categories n
      WHERE o.id = ${category}
        AND n.budget_id IN (SELECT b.id FROM budgets b WHERE SUBSTR(b.month, 1, 7) = SUBSTR(${date}, 1, 7))
        AND n.name = o.name AND n.category_group_id = o.category_group_id
      ORDER BY n.id LIMIT 1)`;
const pointsIntoOtherMonth = (category, date) =>
  `EXISTS (SELECT 1 FROM budget_categories WHERE id = ${category}) AND NOT ${inMonthOf(category, date)}`;

function categoriesToTransactionMonth(transactionIds = null) {
  const within = (column) => (transactionIds ? `${column} IN (${transactionIds})` : "1");
  const partDate = "(SELECT t.date FROM transactions t WHERE t.id = transaction_splits.transaction_id)";
  return {
    direct: `UPDATE transactions
  SET budget_category_id = ${sameCategoryInMonthOf("transactions.budget_category_id", "transactions.date")},
      updated_at = ${STAMP}
  WHERE ${within("transactions.id")} AND budget_category_id IS NOT NULL
    AND ${pointsIntoOtherMonth("transactions.budget_category_id", "transactions.date")}`,
    parts: `UPDATE transaction_splits
  SET budget_category_id = COALESCE(${sameCategoryInMonthOf("transaction_splits.budget_category_id", partDate)}, 0),
      updated_at = ${STAMP}
  WHERE ${within("transaction_splits.transaction_id")} AND ${partDate} IS NOT NULL
    AND ${pointsIntoOtherMonth("transaction_splits.budget_category_id", partDate)}`,
  };
}

// Every list of transactions, newest first; same-day rows newest id first. The
// rows are named `t` in every query that lists them.
const LIST_ORDER = "ORDER BY t.date DESC, t.id DESC";

// What the bank feed writes into a transaction row, in this order.
const BANK_COLUMNS = ["account_id", "amount", "date", "name", "merchant_name", "pending", "plaid_category"];
const BANK_INSERT_COLUMNS = [...BANK_COLUMNS, "plaid_transaction_id", "is_income", "untracked", "created_at", "updated_at"];

// A whole page of bank rows travels as one bound JSON text and goes in as one
// statement: no limit on bound values to mind, and far less binding work than a
// placeholder per value (several times faster in the WebAssembly store).
// JSON.stringify writes undefined as null and true/false as JSON booleans,
// which ->> reads back as 1 and 0.
const UPSERT_BANK_ROWS = `INSERT INTO transactions (${BANK_INSERT_COLUMNS.join(", ")})
  SELECT ${BANK_INSERT_COLUMNS.map((_, i) => `value ->> ${i}`).join(", ")}
    FROM json_each(?) WHERE true ORDER BY key
  ON CONFLICT (plaid_transaction_id) WHERE plaid_transaction_id IS NOT NULL
  DO UPDATE SET ${[...BANK_COLUMNS, "updated_at"].map((c) => `${c} = excluded.${c}`).join(", ")}`;

// Split parts whose category is gone (a part's category cannot be cleared when
// its category is deleted; a direct one is): one pass over the parts' category
// index against the categories' ids.
const ORPHAN_PARTS = "transaction_splits ps WHERE ps.budget_category_id NOT IN (SELECT id FROM budget_categories)";
const waiting = (a) => `${a}.deleted_at IS NULL AND ${a}.is_income = 0 AND ${a}.untracked = 0`;

/**
 * SQL true for a transaction (alias `alias`) that waits for a category: live is
 * for the caller to say; neither income nor a transfer, and without parts it
 * has no direct category, with parts one of them names a category that is gone.
 * The ids come from the NULL range of the category index (which covers the
 * flags) and the parts, so no query reads every row of the history for them.
 */
const unassignedCondition = (alias = "t") =>
  `${alias}.is_income = 0 AND ${alias}.untracked = 0 AND ${alias}.id IN (` +
  `SELECT u.id FROM transactions u WHERE u.budget_category_id IS NULL AND ${waiting("u")} ` +
  `AND NOT ${hasParts("u")} UNION ALL SELECT ps.transaction_id FROM ${ORPHAN_PARTS})`;

/** How many live transactions `unassignedCondition` holds: the two kinds are apart (parts or none). */
const UNASSIGNED_COUNT = `SELECT
  (SELECT COUNT(*) FROM transactions u WHERE u.budget_category_id IS NULL AND ${waiting("u")} AND NOT ${hasParts("u")})
  + (SELECT COUNT(DISTINCT t.id) FROM transactions t
      WHERE ${waiting("t")} AND t.id IN (SELECT ps.transaction_id FROM ${ORPHAN_PARTS})) AS n`;

/** A select column: 1 when the transaction `alias` has split parts, else 0. */
const isSplitColumn = (alias = "t") => `(CASE WHEN ${hasParts(alias)} THEN 1 ELSE 0 END) AS is_split`;

export function monthRange(month) {
  const [year, monthNumber] = String(month).split("-").map(Number);
  const pad = (n) => String(n).padStart(2, "0");
  const start = `${year}-${pad(monthNumber)}-01`;
  const end = monthNumber === 12 ? `${year + 1}-01-01` : `${year}-${pad(monthNumber + 1)}-01`;
  return { start, end };
}

/**
 * FROM and WHERE of the live transactions listed under a category (its id bound
 * twice): those assigned to it directly that have no parts, and those with a
 * part in it; each once.
 */
// Written as one list of ids, with "+" keeping the planner off the live-row indexes
// (which nearly every row matches), so it starts from the category's own few rows and
// parts instead of walking the whole history newest first.
const BUDGET_CATEGORY_TRANSACTIONS = `FROM transactions t
  WHERE +t.deleted_at IS NULL
    AND t.id IN (SELECT d.id FROM transactions d WHERE d.budget_category_id = ? AND NOT ${hasParts("d")}
                 UNION SELECT transaction_id FROM transaction_splits WHERE budget_category_id = ?)`;

// The rows of the transaction list: each with its account's name (an outer
// join, so no transaction is dropped) and whether it is split.
const LIST_ROWS = `SELECT t.*, COALESCE(a.name, '') AS account_name, ${isSplitColumn("t")}
  FROM transactions t
  LEFT JOIN accounts a ON a.id = t.account_id`;

/** The transaction list's WHERE for its filters, with the values it binds in order. */
function listConditions(filters = {}) {
  const conditions = ["t.deleted_at IS NULL"];
  const bind = [];
  if (filters.month) {
    const { start, end } = monthRange(filters.month);
    conditions.push("t.date >= ? AND t.date < ?");
    bind.push(start, end);
  }
  if (filters.account_id) {
    const id = parseInt(filters.account_id, 10);
    // Without leading digits no account can match; NULL compares equal to nothing.
    conditions.push("t.account_id = ?");
    bind.push(Number.isNaN(id) ? null : id);
  }
  if (filters.q) {
    // No escape character: "%" and "_" in the search text act as wildcards.
    conditions.push("(t.name LIKE ? OR t.merchant_name LIKE ?)");
    bind.push(`%${filters.q}%`, `%${filters.q}%`);
  }
  if (filters.unassigned === "1") conditions.push(unassignedCondition("t"));
  return { where: conditions.join(" AND "), bind };
}

// Split parts whose transaction is gone: nothing reads them any more.
const DELETE_LOOSE_PARTS = `DELETE FROM transaction_splits
  WHERE NOT EXISTS (SELECT 1 FROM transactions t WHERE t.id = transaction_splits.transaction_id)`;

const BY_IDS = "SELECT value FROM json_each(?)";
const BY_BANK_IDS = "SELECT id FROM transactions WHERE plaid_transaction_id IN (SELECT value FROM json_each(?))";

/**
 * A select column `category_amount` (its one bound value: a category id): what
 * the transaction `alias` counts for that category by the spending rule: its
 * parts in the category when it has parts, else its whole amount, with the
 * transaction's sign (a refund below 0); 0 for income and transfers.
 */
const categoryAmountColumn = (alias = "t") => `(CASE WHEN ${alias}.is_income = 1 OR ${alias}.untracked = 1 THEN 0
    WHEN ${hasParts(alias)} THEN (CASE WHEN ${alias}.amount < 0 THEN -1 ELSE 1 END)
      * (SELECT TOTAL(p.amount) FROM transaction_splits p WHERE p.transaction_id = ${alias}.id AND p.budget_category_id = ?)
    ELSE ${alias}.amount END) AS category_amount`;

/** The select list of a category's rows: each transaction with `category_amount` and `is_split` (one bound value). */
const BUDGET_CATEGORY_COLUMNS = `t.*, ${categoryAmountColumn("t")}, ${isSplitColumn("t")}`;
const BUDGET_CATEGORY_ROWS = `SELECT ${BUDGET_CATEGORY_COLUMNS} ${BUDGET_CATEGORY_TRANSACTIONS} ${LIST_ORDER}`;

export class Transaction extends ApplicationModel {
  static get tableName() {
    return "transactions";
  }

  static async all() {
    return this.exec(`SELECT * FROM transactions t WHERE deleted_at IS NULL ${LIST_ORDER}`);
  }

  /**
   * The transaction list's pages for its filters (`month`, `account_id`, `q`,
   * and `unassigned` when "1"), each row with `account_name` and `is_split`.
   */
  static page(filters = {}, perPage) {
    const { where, bind } = listConditions(filters);
    return new Paginator({
      sql: `${LIST_ROWS} WHERE ${where} ${LIST_ORDER}`,
      countSql: `SELECT COUNT(*) AS n FROM transactions t WHERE ${where}`,
      bind,
      perPage,
    });
  }

  /** The pages of `unassigned()`, as the list shows its rows. */
  static unassignedPage(perPage) {
    const { where } = listConditions({ unassigned: "1" });
    return new Paginator({
      sql: `${LIST_ROWS} WHERE ${where} ${LIST_ORDER}`,
      countSql: UNASSIGNED_COUNT,
      bind: [],
      perPage,
    });
  }

  /** The pages of `forBudgetCategory(id)`. */
  static budgetCategoryPage(budgetCategoryId, perPage) {
    return new Paginator({
      sql: BUDGET_CATEGORY_ROWS,
      // Both statements take the same bound values: the rows' amount column takes
      // the id once more, and so does the count, as a column of its own.
      countSql: `SELECT COUNT(*) AS n, ? AS category_id ${BUDGET_CATEGORY_TRANSACTIONS}`,
      bind: [budgetCategoryId, budgetCategoryId, budgetCategoryId],
      perPage,
    });
  }

  // The first `limit` rows of `all()`, for screens that show only the newest few.
  // Each row tells whether it is split (`is_split`) and carries its direct
  // category's name (`category_name`, of whatever month; null when it has none
  // or the category is gone).
  static async recent(limit) {
    return this.exec(
      `SELECT t.*, ${isSplitColumn("t")}, bc.name AS category_name
         FROM transactions t LEFT JOIN budget_categories bc ON bc.id = t.budget_category_id
        WHERE t.deleted_at IS NULL ${LIST_ORDER} LIMIT ?`,
      [limit],
    );
  }

  static async find(id) {
    const rows = await this.exec(
      "SELECT * FROM transactions WHERE id = ? AND deleted_at IS NULL",
      [id],
    );
    return rows[0] ?? null;
  }

  static async unassigned() {
    return this.exec(
      `SELECT t.* FROM transactions t
        WHERE t.deleted_at IS NULL AND ${unassignedCondition("t")}
        ${LIST_ORDER}`,
    );
  }

  // How many rows `unassigned()` would give, without reading them.
  static async unassignedCount() {
    const rows = await this.exec(UNASSIGNED_COUNT);
    return Number(rows[0]?.n) || 0;
  }

  static async forBudgetCategory(budgetCategoryId) {
    return this.exec(
      BUDGET_CATEGORY_ROWS,
      [budgetCategoryId, budgetCategoryId, budgetCategoryId],
    );
  }

  /** Spending of a month's transactions by category name, largest first; no category reads "Unassigned". */
  static async spendingByCategoryName(month) {
    const { start, end } = monthRange(month);
    const entries = spendingEntries(() => "t.date >= ? AND t.date < ?", [start, end]);
    const rows = await this.exec(
      `SELECT COALESCE(bc.name, 'Unassigned') AS name, SUM(e.amount) AS amount
         FROM (${entries.sql}) e
         LEFT JOIN budget_categories bc ON bc.id = e.category_id
        GROUP BY COALESCE(bc.name, 'Unassigned')
        ORDER BY amount DESC`,
      entries.bind,
    );
    return rows.map((r) => ({ name: r.name, amount: roundCents(r.amount) }));
  }

  /** Spending per month key over the months from `first` to `last` (keys), for months that have any. */
  static async spendingByMonth(first, last) {
    const start = monthRange(first).start;
    const end = monthRange(last).end;
    const entries = spendingEntries(() => "t.date >= ? AND t.date < ?", [start, end]);
    const rows = await this.exec(
      `SELECT SUBSTR(e.date, 1, 7) AS month, SUM(e.amount) AS amount
         FROM (${entries.sql}) e GROUP BY SUBSTR(e.date, 1, 7)`,
      entries.bind,
    );
    return new Map(rows.map((r) => [r.month, roundCents(r.amount)]));
  }

  /**
   * The merchants with the largest spending among the rows dated on or after
   * `cutoff`, by the rule every spending figure follows: parts and refunds
   * signed, money in without a category left out. A merchant whose refunds
   * outweigh its spending has spent nothing and is not ranked.
   */
  static async topMerchants(cutoff, limit) {
    const entries = spendingEntries(() => "t.date >= ?", [cutoff]);
    const merchant = "COALESCE(NULLIF(t.merchant_name, ''), NULLIF(t.name, ''), 'Unknown')";
    const rows = await this.exec(
      `SELECT ${merchant} AS name, SUM(e.amount) AS amount
         FROM (${entries.sql}) e
         INNER JOIN transactions t ON t.id = e.transaction_id
        GROUP BY ${merchant}
       HAVING ROUND(SUM(e.amount), 2) > 0
        ORDER BY amount DESC
        LIMIT ?`,
      [...entries.bind, limit],
    );
    return rows.map((r) => ({ name: r.name, amount: roundCents(r.amount) }));
  }

  static async forAccount(accountId) {
    return this.exec(
      `SELECT * FROM transactions t WHERE account_id = ? AND deleted_at IS NULL ${LIST_ORDER}`,
      [accountId],
    );
  }

  static async incomeForMonth(month) {
    const { start, end } = monthRange(month);
    return this.exec(
      `SELECT * FROM transactions t
        WHERE is_income = 1 AND date >= ? AND date < ? AND deleted_at IS NULL
        ${LIST_ORDER}`,
      [start, end],
    );
  }

  // The lookup sees soft-deleted rows too, so a transaction the user deleted
  // is refreshed in place but never brought back by the bank feed.
  static async upsertByPlaidId(plaidTransactionId, attrs) {
    const rows = await this.exec(
      "SELECT * FROM transactions WHERE plaid_transaction_id = ? LIMIT 1",
      [plaidTransactionId],
    );
    if (rows[0]) {
      await this.update(rows[0].id, attrs);
      await this.keepCategoriesInMonth([rows[0].id]);
      return this.find(rows[0].id);
    }
    return this.create({
      ...attrs,
      plaid_transaction_id: plaidTransactionId,
      is_income: 0,
      untracked: 0,
    });
  }

  // Many bank transactions in one statement, with the rules of upsertByPlaidId:
  // a row with the bank id, live or soft-deleted, takes the bank columns and
  // keeps the user's marks and its deleted_at; others are created. Entries are
  // [plaidTransactionId, attrs] in page order (ORDER BY key keeps it, so new rows
  // take ids in that order); a later entry for the same id wins, as it would one
  // call after another.
  static async upsertAllByPlaidId(entries) {
    if (!entries?.length) return;
    const stamp = this.now();
    const rows = entries.map(([plaidTransactionId, attrs]) => [
      ...BANK_COLUMNS.map((c) => attrs[c]), plaidTransactionId, 0, 0, stamp, stamp,
    ]);
    await this.run(UPSERT_BANK_ROWS, [JSON.stringify(rows)]);
    // The bank may report a stored transaction with a date in another month.
    await this.#categoriesFollowDate(BY_BANK_IDS, [JSON.stringify(entries.map(([plaidTransactionId]) => plaidTransactionId))]);
  }

  // destroyByPlaidId for many bank ids in one statement.
  static async destroyAllByPlaidId(plaidTransactionIds) {
    if (!plaidTransactionIds?.length) return;
    const stamp = this.now();
    await this.run(
      `UPDATE transactions SET deleted_at = ?, updated_at = ?
        WHERE plaid_transaction_id IN (SELECT value FROM json_each(?))`,
      [stamp, stamp, JSON.stringify(plaidTransactionIds)],
    );
  }

  static async destroyByPlaidId(plaidTransactionId) {
    const stamp = this.now();
    await this.run(
      "UPDATE transactions SET deleted_at = ?, updated_at = ? WHERE plaid_transaction_id = ?",
      [stamp, stamp, plaidTransactionId],
    );
  }

  static async destroy(id) {
    const stamp = this.now();
    await this.run("UPDATE transactions SET deleted_at = ?, updated_at = ? WHERE id = ?", [
      stamp,
      stamp,
      id,
    ]);
  }

  // The right-hand sides see the row as it was, so original_date takes the
  // date before this move only when no earlier move set it. A move into another
  // month takes the category (and the parts' categories) along to that month.
  static async updateDate(id, newDate) {
    await this.run(
      `UPDATE transactions
          SET date = ?, original_date = COALESCE(original_date, date), updated_at = ?
        WHERE id = ?`,
      [newDate, this.now(), id],
    );
    await this.keepCategoriesInMonth([id]);
  }

  /**
   * Gives each of these transactions, and each of their split parts, whose
   * category belongs to another month than the transaction's date the category
   * of the same name and group in the date's month, or none when that month
   * has no such category (a part is then read as one whose category is gone).
   */
  static async keepCategoriesInMonth(ids) {
    if (!ids?.length) return;
    await this.#categoriesFollowDate(BY_IDS, [JSON.stringify(ids)]);
  }

  static async #categoriesFollowDate(idsSql, bind) {
    const { direct, parts } = categoriesToTransactionMonth(idsSql);
    await this.run(parts, bind);
    await this.run(direct, bind);
  }

  static async deduplicateByNaturalKey() {
    await this.run(DEDUPLICATE_SQL);
    // A twin that goes takes its split parts along.
    await this.run(DELETE_LOOSE_PARTS);
  }

  /**
   * Removes for good every transaction of these accounts, deleted ones
   * included, with their split parts. The store commits each statement on its
   * own: the rows go first, so a failure in between leaves only parts that
   * nothing reads, and the next removal takes them (and any that earlier
   * removals left) along.
   */
  static async destroyAllForAccounts(accountIds) {
    if (!accountIds?.length) return;
    await this.run(`DELETE FROM transactions WHERE account_id IN (${BY_IDS})`, [JSON.stringify(accountIds)]);
    await this.run(DELETE_LOOSE_PARTS);
  }

  static async bulkAssign(ids, budgetCategoryId) {
    if (!ids?.length) return;
    await this.run(
      `UPDATE transactions SET budget_category_id = ?, updated_at = ?
        WHERE id IN (${ids.map(() => "?").join(", ")})`,
      [budgetCategoryId, this.now(), ...ids],
    );
  }
}
