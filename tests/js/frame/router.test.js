import { test } from "node:test";
import assert from "node:assert/strict";
import { matchRoute, actionParams, routes } from "/js/router.js";

test("the route table matches whole paths in order", () => {
  const cases = [
    ["/", "DashboardController", "show", {}],
    ["/transactions", "TransactionsController", "index", {}],
    ["/transactions?q=coffee", "TransactionsController", "index", {}],
    ["/transactions/unassigned", "TransactionsController", "unassigned", {}],
    ["/transactions/new", "TransactionsController", "new", {}],
    ["/transactions/12", "TransactionsController", "show", { id: "12" }],
    ["/transactions/5/splits/new", "TransactionSplitsController", "new", { transactionId: "5" }],
    ["/budgets", "BudgetsController", "current", {}],
    ["/budgets/2024-05", "BudgetsController", "show", { month: "2024-05" }],
    ["/budgets/abc", "BudgetsController", "show", { month: "abc" }],
    ["/budget_categories/new", "BudgetCategoriesController", "new", {}],
    ["/budget_categories/copy_from", "BudgetCategoriesController", "copyFrom", {}],
    ["/budget_categories/7/edit", "BudgetCategoriesController", "edit", { id: "7" }],
    ["/budget_categories/7", "BudgetCategoriesController", "transactions", { id: "7" }],
    ["/accounts", "AccountsController", "index", {}],
    ["/accounts/3", "AccountsController", "show", { id: "3" }],
    ["/sinking_funds/new", "SinkingFundsController", "new", {}],
    ["/sinking_funds/9", "SinkingFundsController", "show", { id: "9" }],
    ["/sinking_funds", "SinkingFundsController", "index", {}],
    ["/reports", "ReportsController", "index", {}],
    ["/category_groups/new", "CategoryGroupsController", "new", {}],
    ["/category_groups/4/edit", "CategoryGroupsController", "edit", { id: "4" }],
    ["/banks/link", "BanksController", "link", {}],
    ["/data", "DataController", "show", {}],
    ["/billing", "BillingController", "show", {}],
  ];
  for (const [path, controller, action, params] of cases) {
    const m = matchRoute(path);
    assert.ok(m, `${path} should match`);
    assert.equal(m.route.controller.name, controller, path);
    assert.equal(m.route.action, action, path);
    assert.deepEqual(m.params, params, path);
  }
  assert.equal(routes.length, 23);
});

test("paths outside the table match nothing", () => {
  for (const path of [
    "/budgets/2024-05/", // trailing slash
    "/transactions/",
    "/transactions/abc",
    "/accounts/1/x",
    "/accounts/",
    "/budget_categories/abc",
    "/category_groups/4",
    "/terms",
    "/privacy-policy",
    "//",
    "",
    "/transactions/12/splits/new/",
  ]) {
    assert.equal(matchRoute(path), null, path);
  }
});

test("every routed controller has its action", () => {
  for (const r of routes) {
    assert.equal(typeof r.controller.prototype[r.action], "function", `${r.controller.name}#${r.action}`);
  }
});

test("query parameters join the captures and win on a clash", () => {
  const cases = [
    [{ id: "5" }, "?id=7", { id: "7" }],
    [{ month: "2024-05" }, "", { month: "2024-05" }],
    [{}, "?month=2024-03", { month: "2024-03" }],
    [{}, "?month=2024-01&month=2024-02", { month: "2024-02" }],
    [{ transactionId: "5" }, "?a=1&b=x%20y&transactionId=8", { transactionId: "8", a: "1", b: "x y" }],
    [{}, "?q=%3Cb%3E&empty=", { q: "<b>", empty: "" }],
  ];
  for (const [captures, search, expected] of cases) {
    assert.deepEqual(actionParams(captures, search), expected, search);
  }
  // Values stay strings.
  assert.equal(typeof actionParams({}, "?id=7").id, "string");
});

test("a page action that finishes after a newer dispatch does not draw over it", async () => {
  const { ApplicationController, beginDispatch } = await import("/js/mvc/controllers/application_controller.js");
  const main = { innerHTML: "" };
  const saved = globalThis.document;
  globalThis.document = { getElementById: (id) => (id === "main-content" ? main : null) };
  try {
    const slow = new ApplicationController();
    slow.dispatchId = beginDispatch();
    const fast = new ApplicationController();
    fast.dispatchId = beginDispatch();
    fast.render("<p>newer</p>");
    slow.render("<p>older</p>");
    assert.equal(main.innerHTML, "<p>newer</p>");
    new ApplicationController().render("<p>outside a dispatch</p>");
    assert.equal(main.innerHTML, "<p>outside a dispatch</p>");
    // A screen redrawn in place after its load (a fund deposit, say) keeps off a newer screen too.
    const loaded = new ApplicationController();
    loaded.screenOf = beginDispatch();
    assert.equal(loaded.render("<p>in place</p>"), true);
    beginDispatch();
    assert.equal(loaded.render("<p>late</p>"), false);
    assert.equal(main.innerHTML, "<p>in place</p>");
  } finally {
    globalThis.document = saved;
  }
});
