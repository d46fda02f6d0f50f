import { test } from "node:test";
import assert from "node:assert/strict";
import { isActivePath, shellHtml, NAV_LINKS } from "/js/mvc/views/layouts/application.js";

// Which of the bar's links (and the logo) are yellow when the shell is drawn on `path`.
function yellowLinks(path) {
  const html = shellHtml(path);
  const yellow = [];
  for (const m of html.matchAll(/<a href="([^"]*)" data-navigate="[^"]*" class="([^"]*)">([^<]*)<\/a>/g)) {
    if (m[2].split(" ").includes("text-yellow-400")) yellow.push(m[3]);
  }
  return [...new Set(yellow)];
}

test("a link is active on its own path and below it, except the dashboard", () => {
  const cases = [
    ["/", "/", true],
    ["/", "/budgets", false],
    ["/budgets", "/budgets", true],
    ["/budgets", "/budgets/2024-05", true],
    ["/budgets", "/budget_categories/3", false],
    ["/transactions", "/transactions/unassigned", true],
    ["/transactions", "/transactions/new", true],
    ["/accounts", "/accounts/1/x", true],
    ["/accounts", "/banks/link", false],
    ["/data", "/dashboard", false],
  ];
  for (const [target, path, active] of cases) assert.equal(isActivePath(target, path), active, `${target} on ${path}`);
});

test("the shell colours the bar for the path it is drawn on", () => {
  const cases = [
    ["/", ["FERN PATH", "Dashboard"]],
    ["/budgets/2024-05", ["Budget"]],
    ["/budget_categories/2", []],
    ["/transactions/unassigned", ["Transactions"]],
    ["/banks/link", []],
    ["/category_groups/new", []],
    ["/nowhere", []],
  ];
  for (const [path, yellow] of cases) assert.deepEqual(yellowLinks(path), yellow, path);
});

test("the shell holds the frame's elements and every link in both forms", () => {
  const html = shellHtml("/");
  for (const id of ["app-nav", "flash-container", "main-content", "modal"]) assert.match(html, new RegExp(`id="${id}"`));
  assert.match(html, /Loading…/);
  assert.match(html, /data-action="click->nav#toggle"/);
  assert.match(html, /data-nav-target="menu"/);
  for (const [label, path] of NAV_LINKS) {
    const count = html.split(`data-navigate="${path}" `).length - 1;
    // wide and narrow form (plus the logo for "/")
    assert.equal(count, path === "/" ? 3 : 2, label);
  }
  assert.match(html, /href="\/terms" data-navigate="\/terms"/);
  assert.match(html, /href="\/privacy-policy" data-navigate="\/privacy-policy"/);
});
