// One month of money movements that every spending figure must agree on, as
// plain SQL so Node, Chromium and the desktop window load exactly the same rows.
//
//   for (const [sql, bind] of moneyFixture(month)) await run(sql, bind);
//   SPENT_BY_HAND  -> what each category has spent, worked out by hand below

export const CATEGORIES = [
  { id: 1, name: "Groceries", planned: 300 },
  { id: 2, name: "Dining", planned: 100 },
  { id: 3, name: "Home", planned: 200 },
];

// Groceries: 120 direct + 20 (split expense) - 30 (split refund) + 50 (split someone assigned to Home).
// Dining: 22.50 (split expense) - 15 (refund assigned directly) + 30 (the assigned split).
// Home: -30 (split refund); the assigned split counts through its parts only, the transfer's part not at all.
export const SPENT_BY_HAND = { Groceries: 160, Dining: 37.5, Home: -30 };
// The one transaction waiting for a category; Reports lists it under "Unassigned".
export const UNASSIGNED = { count: 1, amount: 7.25 };

/** The statements that load the fixture into an empty, migrated database, dated in `month` (YYYY-MM). */
export function moneyFixture(month) {
  const day = (d) => `${month}-${String(d).padStart(2, "0")}`;
  const statements = [
    ["INSERT INTO category_groups (id, name, position) VALUES (1, 'Living', 0)", []],
    ["INSERT INTO budgets (id, user_id, month, total_income) VALUES (1, 1, ?, 0)", [`${month}-01`]],
    ["INSERT INTO plaid_items (id, user_id, institution_name) VALUES (1, 1, 'First Bank')", []],
    ["INSERT INTO accounts (id, plaid_item_id, plaid_account_id, name, account_type) VALUES (1, 1, 'chk', 'Checking', 'depository')", []],
  ];
  for (const c of CATEGORIES) {
    statements.push([
      "INSERT INTO budget_categories (id, budget_id, category_group_id, name, planned_amount) VALUES (?, 1, 1, ?, ?)",
      [c.id, c.name, c.planned],
    ]);
  }
  const tx = (id, name, amount, date, extra = {}) => {
    const row = { id, account_id: 1, name, amount, date: day(date), ...extra };
    const keys = Object.keys(row);
    statements.push([
      `INSERT INTO transactions (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`,
      keys.map((k) => row[k]),
    ]);
  };
  const part = (transactionId, categoryId, amount) =>
    statements.push([
      "INSERT INTO transaction_splits (transaction_id, budget_category_id, amount) VALUES (?, ?, ?)",
      [transactionId, categoryId, amount],
    ]);

  tx(1, "Market", 120, 2, { budget_category_id: 1 });
  tx(2, "Split dinner", 42.5, 3);
  part(2, 1, 20);
  part(2, 2, 22.5);
  tx(3, "Split refund", -60, 4);
  part(3, 1, 30);
  part(3, 3, 30);
  tx(4, "Diner refund", -15, 5, { budget_category_id: 2 });
  tx(5, "Deleted", 99, 6, { budget_category_id: 1, deleted_at: "2026-01-01T00:00:00.000Z" });
  tx(6, "Salary", -2000, 1, { is_income: 1 });
  tx(7, "To savings", 500, 7, { untracked: 1 });
  part(7, 3, 500);
  tx(8, "Assigned split", 80, 8, { budget_category_id: 3 });
  part(8, 1, 50);
  part(8, 2, 30);
  tx(9, "Corner shop", UNASSIGNED.amount, 9);
  return statements;
}

/**
 * In the page: the dashboard's category rows as [name, "spent / planned"] and its
 * "to assign" link text, once the dashboard is drawn. Self-contained, so it can be
 * handed to the browser or to the desktop window as it stands.
 */
export function readDashboard() {
  const card = [...document.querySelectorAll("#main-content h2")].find((h) => h.textContent === "Budget Categories");
  if (!card) return null;
  const rows = [...card.closest(".card").querySelectorAll("span.truncate")].map((name) => [
    name.textContent,
    name.parentElement.nextElementSibling.textContent,
  ]);
  const assign = document.querySelector("#main-content a[href='/transactions/unassigned']");
  return { rows, assign: assign ? assign.textContent : null };
}

/** What `readDashboard` must answer for the fixture, amounts written by `formatCurrency`. */
export function dashboardByHand(formatCurrency) {
  return {
    // The dashboard lists categories by group position, then name.
    rows: [...CATEGORIES]
      .sort((a, b) => a.name.localeCompare(b.name))
      .map((c) => [c.name, `${formatCurrency(SPENT_BY_HAND[c.name])} / ${formatCurrency(c.planned)}`]),
    assign: `${UNASSIGNED.count} to assign →`,
  };
}
