import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import * as kit from "slabwork-js";
import * as helpers from "/js/mvc/views/shared/_helpers.js";

test("escape covers the five markup characters and empty values", () => {
  const cases = [
    [`& < > " '`, "&amp; &lt; &gt; &quot; &#39;"],
    [`<img src=x onerror="alert('1')">`, "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;"],
    ["&amp;", "&amp;amp;"],
    ["plain", "plain"],
    [42, "42"],
    [0, "0"],
    [null, ""],
    [undefined, ""],
  ];
  for (const [input, expected] of cases) assert.equal(kit.escape(input), expected, String(input));
});

test("formatCurrency writes US dollars with a minus sign for negatives", () => {
  const cases = [
    [0, "$0.00"],
    [-0, "$0.00"],
    [1234.5, "$1,234.50"],
    [-5, "-$5.00"],
    [-0.001, "$0.00"],
    [0.005, "$0.01"],
    [1234567.891, "$1,234,567.89"],
    ["12.5", "$12.50"],
    [null, "$0.00"],
    [undefined, "$0.00"],
    [NaN, "$0.00"],
  ];
  for (const [input, expected] of cases) assert.equal(kit.formatCurrency(input), expected, String(input));
});

test("formatDate and monthLabel read the text's parts", () => {
  assert.equal(kit.formatDate("2025-03-05"), "Mar 5, 2025");
  assert.equal(kit.formatDate("2024-12-31"), "Dec 31, 2024");
  assert.equal(kit.formatDate("2025-01-01 12:30:00"), "Jan 1, 2025");
  assert.equal(kit.formatDate("2025-01-01T00:00:00.000Z"), "Jan 1, 2025");
  assert.equal(kit.formatDate(""), "");
  assert.equal(kit.formatDate(null), "");
  assert.equal(kit.formatDate("<b>soon</b>"), "&lt;b&gt;soon&lt;/b&gt;");
  assert.equal(kit.monthLabel("2025-03"), "March 2025");
  assert.equal(kit.monthLabel("2024-12"), "December 2024");
  assert.equal(kit.monthLabel("2025-13"), "2025-13");
  assert.equal(kit.monthLabel("<x>"), "&lt;x&gt;");
  assert.match(kit.currentMonth(), /^\d{4}-(0[1-9]|1[0-2])$/);
});

// A child process per time zone, so the zone is in force from the start.
function formatsUnder(tz) {
  const script = `
    const kit = await import("slabwork-js");
    const out = ["2025-01-01", "2024-12-31", "2024-02-29", "2025-03-09"].map(kit.formatDate)
      .concat(["2025-01", "2024-12"].map(kit.monthLabel));
    const now = new Date();
    console.log(JSON.stringify({ out, month: kit.currentMonth(),
      local: now.getFullYear() + "-" + String(now.getMonth() + 1).padStart(2, "0") }));`;
  const r = spawnSync(process.execPath, ["--import", "./tests/support/register.mjs", "--input-type=module", "-e", script], {
    env: { ...process.env, TZ: tz },
    encoding: "utf8",
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test("dates and month labels are the same calendar day in far-apart time zones", () => {
  const east = formatsUnder("Pacific/Kiritimati"); // UTC+14
  const west = formatsUnder("America/Adak"); // UTC-10 / -9
  const expected = ["Jan 1, 2025", "Dec 31, 2024", "Feb 29, 2024", "Mar 9, 2025", "January 2025", "December 2024"];
  assert.deepEqual(east.out, expected);
  assert.deepEqual(west.out, expected);
  // The current month is the user's own, read in their zone.
  assert.equal(east.month, east.local);
  assert.equal(west.month, west.local);
});

test("progressBar clamps its percent to 0..100", () => {
  const width = (html) => /style="width: ([^"]*)%"/.exec(html)[1];
  const cases = [[-20, "0"], [0, "0"], ["37.5", "37.5"], [100, "100"], [150, "100"], [NaN, "0"], [undefined, "0"], ["abc", "0"]];
  for (const [input, expected] of cases) assert.equal(width(kit.progressBar(input)), expected, String(input));
  const html = kit.progressBar(50, "bg-red-600", { height: "h-1.5" });
  assert.match(html, /bg-red-600/);
  assert.match(html, /h-1\.5/);
});

test("modal: the dialog and its box are named by the title, each modal by its own", () => {
  const names = ["Move Transaction Date", "Income — March 2025"].map((title) => {
    const html = kit.modal(title, "<p>body</p>");
    const id = /<h2 id="([^"]+)"[^>]*>([^<]*)<\/h2>/.exec(html);
    assert.ok(id, html);
    assert.equal(id[2], title);
    const labelled = [...html.matchAll(/<(dialog|div)[^>]*aria-labelledby="([^"]+)"/g)];
    assert.deepEqual(labelled.map((m) => [m[1], m[2]]), [["dialog", id[1]], ["div", id[1]]]);
    assert.match(html, /role="dialog" aria-modal="true" aria-labelledby=/);
    return id[1];
  });
  assert.notEqual(names[0], names[1]);
});

test("progressBar is named by the figure it is given, else by its percent", () => {
  const name = (html) => /role="progressbar" aria-label="([^"]*)"/.exec(html)?.[1];
  assert.equal(name(kit.progressBar(100, "bg-red-600", { label: "$38.99 of $35.00, over budget" })), "$38.99 of $35.00, over budget");
  assert.equal(name(kit.progressBar(42.5, "bg-black", { height: "h-1.5", label: "" })), "42.5%");
  assert.equal(name(kit.progressBar(150)), "100%");
  assert.equal(name(kit.progressBar(20, "bg-black", "h-3")), "20%");
});

test("modal: the backdrop is the root, close controls are marked, attrs enclose body and error", () => {
  const html = kit.modal("Split Transaction", "<form id=f></form>", {
    size: "lg", subtitle: "Coffee · $4.00", error: "Split amounts must sum to $4.00", attrs: 'data-controller="split-form"',
  });
  assert.match(html, /^<dialog class="fixed inset-0[^"]*" data-modal-backdrop[ >]/);
  assert.match(html, /max-w-lg/);
  assert.match(html, /data-close-modal/);
  assert.match(html, /Coffee · \$4\.00/);
  const inner = html.slice(html.indexOf('data-controller="split-form"'));
  assert.ok(inner.indexOf("Split amounts must sum") < inner.indexOf("<form id=f>"));
  assert.match(kit.modal("T", "", {}), /max-w-md/);
  assert.match(kit.modal("T", "", { size: "2xl", scrollable: true }), /max-w-2xl[\s\S]*overflow-y-auto/);
});

test("forms, navigation and figures carry what their callers address", () => {
  const nav = kit.monthNav("/budgets/2024-04", [["April 2024", "2024-04", false], ["May 2024", "2024-05", true]], "/budgets/2024-06");
  assert.match(nav, /<select id="budget-month-select"/);
  assert.match(nav, /<option value="2024-05" selected>May 2024<\/option>/);
  assert.match(nav, /href="\/budgets\/2024-04" data-navigate="\/budgets\/2024-04"/);
  assert.match(kit.scrollSentinel(), /id="scroll-sentinel"/);

  const actions = kit.formActions("Save", { cancelHref: "/budgets", deleteLabel: "Delete", deleteAttrs: 'id="delete-group-btn"' });
  assert.match(actions, /<button type="submit" class="btn-primary">Save<\/button>/);
  assert.match(actions, /href="\/budgets" data-navigate="\/budgets"[^>]*>Cancel</);
  assert.match(actions, /<button type="button" class="btn-danger[^"]*" id="delete-group-btn">Delete<\/button>/);
  assert.doesNotMatch(kit.formActions("Create"), /Cancel|btn-danger/);

  assert.match(kit.currencyInput('name="amount" placeholder="0.00"'), /<input class="input" name="amount" placeholder="0.00" type="text" inputmode="decimal"/);
  assert.match(kit.statGrid([{ html: "a" }, { html: "b", bg: "bg-black" }], { responsive: false, cols: 2, gap: "4", padding: "p-6", mb: "mb-8" }),
    /^<div class="grid grid-cols-2 gap-4 mb-8"><div class="border-2 border-black bg-white p-6">a<\/div><div class="border-2 border-black bg-black p-6">b/);
  // An extra class of the same kind replaces the label's default; others add to it.
  const labelCases = [
    ["", "text-xs font-bold uppercase tracking-wide text-gray-500"],
    ["text-white", "text-xs font-bold uppercase tracking-wide text-white"],
    ["tracking-widest mb-4", "text-xs font-bold uppercase text-gray-500 tracking-widest mb-4"],
    ["group-hover:text-black", "text-xs font-bold uppercase tracking-wide text-gray-500 group-hover:text-black"],
  ];
  for (const [classes, expected] of labelCases) assert.equal(kit.statLabel("X", classes), `<p class="${expected}">X</p>`, classes);
  assert.match(kit.dataTable(kit.tableHeader("Date"), "", "", { bodyAttrs: 'data-billing-target="usageBody"', mobileAttrs: 'data-billing-target="usageCards"' }),
    /<th[^>]*>Date<\/th>[\s\S]*<tbody data-billing-target="usageBody">[\s\S]*data-billing-target="usageCards"/);
  assert.match(kit.badgeLink("3 unassigned", "/transactions/unassigned"), /data-navigate="\/transactions\/unassigned"[^>]*>3 unassigned</);
});

test("the shared helpers pass the kit's functions on unchanged", () => {
  for (const name of ["escape", "formatCurrency", "formatDate", "currentMonth", "monthLabel", "progressBar",
    "formField", "formInput", "formSelect", "formTextarea", "currencyInput"]) {
    assert.equal(helpers[name], kit[name], name);
  }
});
