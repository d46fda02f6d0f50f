// The transaction views are pure functions: their HTML text is checked as text.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { formatCurrency } from "slabwork-js";
import { index, unassigned, transactionCard, filterBar, shownAmount } from "/js/mvc/views/transactions/index.js";
import { newTransaction, todayLocal } from "/js/mvc/views/transactions/new.js";
import { editDateModal } from "/js/mvc/views/transactions/edit_date_modal.js";
import { newSplit, splitRow } from "/js/mvc/views/transaction_splits/new.js";

const tx = (over = {}) => ({
  id: 7, name: "RAW NAME", merchant_name: null, amount: 12.5, date: "2026-03-05",
  original_date: null, account_name: "Checking", pending: 0, is_income: 0, untracked: 0,
  budget_category_id: null, ...over,
});
const categories = [
  { id: 1, name: "Food", budget_month: "2026-03-01" },
  { id: 2, name: "Rent", budget_month: "2026-03-01" },
  { id: 3, name: "Food", budget_month: "2026-02-01" },
];
const pager = (over = {}) => ({ countLabel: "1\u20131 of 1", hasMore: false, ...over });
const optionValues = (html) => [...html.matchAll(/<option value="([^"]*)"/g)].map((m) => m[1]);
const selectedValues = (html) => [...html.matchAll(/<option value="([^"]*)" selected/g)].map((m) => m[1]);
const rowClasses = (html) => /^<div class="([^"]*)"/.exec(html)[1];

describe("transactionCard", () => {
  test("shows the stored amount negated: money in is + and green, money out keeps its minus and is red", () => {
    const cases = [
      [-12.5, `+${formatCurrency(12.5)}`, "text-green-600"],
      [12.5, formatCurrency(-12.5), "text-red-600"],
      [0, `+${formatCurrency(0)}`, "text-green-600"],
      [-1234.5, "+$1,234.50", "text-green-600"],
    ];
    for (const [amount, text, cls] of cases) {
      assert.deepEqual(shownAmount(amount), { text, className: cls }, String(amount));
      assert.ok(transactionCard(tx({ amount })).includes(`<p class="shrink-0 font-black ${cls}">${text}</p>`), String(amount));
    }
  });

  test("row classes follow the flags in order; a transfer wins the category area over income", () => {
    const cases = [
      [{}, "px-4 py-3 border-b-2 border-black last:border-b-0"],
      [{ pending: 1 }, "px-4 py-3 opacity-60 border-b-2 border-black last:border-b-0"],
      [{ is_income: 1 }, "px-4 py-3 bg-yellow-50 border-b-2 border-black last:border-b-0"],
      [{ untracked: 1 }, "px-4 py-3 bg-gray-50 opacity-60 border-b-2 border-black last:border-b-0"],
      [{ pending: 1, is_income: 1, untracked: 1 },
        "px-4 py-3 opacity-60 bg-yellow-50 bg-gray-50 opacity-60 border-b-2 border-black last:border-b-0"],
    ];
    for (const [flags, classes] of cases) assert.equal(rowClasses(transactionCard(tx(flags), categories)), classes);

    const both = transactionCard(tx({ is_income: 1, untracked: 1 }), categories);
    assert.ok(both.includes("↔ Transfer</span>") && both.includes("transaction-assign#unmarkTransfer"));
    assert.ok(!both.includes("unmarkIncome") && !both.includes("<select"));

    const income = transactionCard(tx({ is_income: 1 }), categories);
    assert.ok(income.includes(">Income</span>") && income.includes("transaction-assign#unmarkIncome"));
    assert.ok(!income.includes("<select") && !income.includes("Split"));

    const plain = transactionCard(tx(), categories);
    for (const action of ["markIncome", "markTransfer"]) assert.ok(plain.includes(`transaction-assign#${action}"`), action);
    for (const action of ["change->transaction-assign#assign", "keydown->transaction-assign#keyDown", "blur->transaction-assign#commit"]) {
      assert.ok(plain.includes(action), action);
    }
    assert.ok(plain.includes('href="/transactions/7/splits/new" data-navigate="/transactions/7/splits/new"'));
    // Every control has its own controller with the transaction's id.
    assert.equal(plain.match(/data-controller="transaction-assign" data-transaction-assign-id-value="7"/g).length, 3);

    // Split, even with a category of its own: no select, the way to change the split, the marks.
    const split = transactionCard(tx({ is_split: 1, budget_category_id: 1 }), categories);
    assert.ok(!split.includes("<select") && !split.includes("Unassigned"));
    assert.ok(split.includes(">Split</span>"));
    assert.ok(split.includes('href="/transactions/7/splits/new" data-navigate="/transactions/7/splits/new" class="text-xs font-bold uppercase text-black underline hover:text-yellow-600">Change split</a>'));
    for (const action of ["markIncome", "markTransfer"]) assert.ok(split.includes(`transaction-assign#${action}"`), action);
  });

  test("the select offers only the categories of the transaction's month and selects its own", () => {
    const march = transactionCard(tx({ budget_category_id: 2 }), categories);
    assert.deepEqual(optionValues(march), ["", "1", "2"]);
    assert.deepEqual(selectedValues(march), ["2"]);
    assert.ok(march.includes('<option value="">— Unassigned —</option>'));

    // A month without a budget, and a category of another month than the date (a moved date).
    assert.deepEqual(optionValues(transactionCard(tx({ date: "2026-05-01" }), categories)), [""]);
    const moved = transactionCard(tx({ budget_category_id: 3 }), categories);
    assert.deepEqual(selectedValues(moved), []);
    // Ids that the desktop store returns as floating-point numbers still match.
    assert.deepEqual(selectedValues(transactionCard(tx({ budget_category_id: 1.0 }), categories)), ["1"]);
  });

  test("second line: move-date values, (moved), account and pending; the merchant name wins", () => {
    const card = transactionCard(tx({ merchant_name: "Coffee Co", original_date: "2026-02-28", pending: 1 }));
    assert.ok(card.includes(">Coffee Co</p>") && !card.includes("RAW NAME"));
    assert.ok(card.includes('data-transaction-edit-date-id-value="7"'));
    assert.ok(card.includes('data-transaction-edit-date-date-value="2026-03-05"'));
    assert.ok(card.includes('data-transaction-edit-date-original-date-value="2026-02-28"'));
    assert.ok(card.includes('title="Move date"') && card.includes("click->transaction-edit-date#open"));
    assert.ok(card.includes('Mar 5, 2026 <span class="font-normal normal-case text-gray-400">(moved)</span> · Checking'));
    assert.ok(card.includes('<span class="italic"> · Pending</span>'));

    const plain = transactionCard(tx({ merchant_name: "", account_name: "" }));
    assert.ok(plain.includes(">RAW NAME</p>"));
    assert.ok(plain.includes("Mar 5, 2026 · </span>"), "nothing after the dot without an account");
    assert.ok(plain.includes('data-transaction-edit-date-original-date-value=""') && !plain.includes("(moved)"));
  });

  test("escapes every value from the database, in text and in attributes", () => {
    const evil = '<img src=x onerror="alert(1)">';
    const card = transactionCard(
      tx({ merchant_name: evil, account_name: `A&B "quoted"`, date: '2026-03-05"><b>', original_date: '"><i>' }),
      [{ id: 1, name: "<script>x</script>", budget_month: "2026-03-01" }],
    );
    assert.ok(!/<img|<b>|<i>|<script>/.test(card), card);
    assert.ok(card.includes("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
    assert.ok(card.includes("A&amp;B &quot;quoted&quot;"));
    assert.ok(card.includes('data-transaction-edit-date-date-value="2026-03-05&quot;&gt;&lt;b&gt;"'));
    assert.ok(card.includes("&lt;script&gt;x&lt;/script&gt;</option>"));
  });
});

describe("page views", () => {
  const page = (over = {}) => index({
    transactions: [tx()], categories, accounts: [], plaidItems: [], unassignedCount: 0, paginator: pager(), filters: {}, ...over,
  });

  test("the Sync control shows only for items the service knows, with their ids and cursors escaped", () => {
    assert.ok(!page({ plaidItems: [{ institution_name: "Cash", proxy_external_id: null, cursor: null }] }).includes("plaid-sync"));
    assert.ok(!page({ plaidItems: [{ proxy_external_id: "", cursor: "c" }] }).includes("plaid-sync"));
    const html = page({
      plaidItems: [
        { proxy_external_id: "ext-1", cursor: null },
        { proxy_external_id: null, cursor: null },
        { proxy_external_id: 'ext-"2"', cursor: "cur<2>" },
      ],
    });
    const m = /data-controller="plaid-sync" data-plaid-sync-items-value="([^"]*)"/.exec(html);
    assert.ok(m, html);
    const decoded = m[1].replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&#39;/g, "'").replace(/&amp;/g, "&");
    assert.deepEqual(JSON.parse(decoded), [
      { proxy_external_id: "ext-1", cursor: null },
      { proxy_external_id: 'ext-"2"', cursor: "cur<2>" },
    ]);
    assert.ok(html.includes('class="btn-secondary text-sm" data-action="click->plaid-sync#sync">Sync</button>'));
  });

  test("header badge, count line, empty texts and the sentinel", () => {
    assert.ok(!page().includes("unassigned</a>"));
    const badged = page({ unassignedCount: 4 });
    assert.ok(badged.includes('href="/transactions/unassigned"') && badged.includes(">4 unassigned</a>"));
    assert.ok(badged.includes('data-navigate="/transactions/new" class="btn-primary text-sm">+ Add Transaction</a>'));
    assert.ok(page().includes('<span id="tx-count">1–1 of 1</span>'));

    const empty = page({ transactions: [], paginator: pager({ countLabel: "No results" }) });
    assert.ok(empty.includes('<span id="tx-count">No results</span>') && empty.includes("No transactions found."));
    assert.ok(!empty.includes("scroll-sentinel"));
    assert.ok(page({ paginator: pager({ hasMore: true }) }).includes('id="scroll-sentinel"'));

    const list = unassigned({ transactions: [], categories, paginator: pager({ countLabel: "No results" }) });
    assert.ok(list.includes("Unassigned Transactions") && list.includes("No unassigned transactions."));
    assert.ok(list.includes('data-navigate="/transactions" class="btn-secondary text-sm">← All Transactions</a>'));
    assert.ok(!list.includes("tx-filter-form") && !list.includes("plaid-sync"));
  });

  test("filterBar shows the filters from the URL, escaped; only \"1\" checks the box", () => {
    const accounts = [{ id: 1, name: "Checking" }, { id: 12, name: "S&P <fund>" }];
    const bar = filterBar(accounts, { month: "2025-12", account_id: "12", q: '"coffee" <b>', unassigned: "1" });
    assert.deepEqual(optionValues(bar), ["", "1", "12"]);
    assert.deepEqual(selectedValues(bar), ["12"]);
    assert.ok(bar.includes(">S&amp;P &lt;fund&gt;</option>"));
    assert.ok(bar.includes('value="2025-12"') && bar.includes('value="&quot;coffee&quot; &lt;b&gt;"'));
    assert.ok(/id="filter-unassigned" name="unassigned" value="1" checked/.test(bar));
    for (const unassignedValue of ["yes", "", undefined, "0"]) {
      assert.ok(!filterBar(accounts, { unassigned: unassignedValue }).includes(" checked"), String(unassignedValue));
    }
    assert.deepEqual(selectedValues(filterBar(accounts, {})), []);
    // Controls in form order, each wired to auto-submit as its kind needs.
    const names = [...bar.matchAll(/name="([a-z_]+)"/g)].map((m) => m[1]);
    assert.deepEqual(names, ["month", "account_id", "q", "unassigned"]);
    assert.match(bar, /name="month"[^>]*change->auto-submit#submitNow/);
    assert.match(bar, /name="account_id"[^>]*change->auto-submit#submitNow/);
    assert.match(bar, /name="q"[^>]*input->auto-submit#submit"/);
    assert.match(bar, /name="unassigned"[^>]*change->auto-submit#submitNow/);
    assert.ok(bar.includes('<form id="tx-filter-form" class="card p-4 mb-4" data-controller="auto-submit">'));
  });
});

describe("entry, move-date and split views", () => {
  test("newTransaction: fields in order, Expense chosen, the given date, escaped options, the no-budget note", () => {
    const html = newTransaction([{ id: 5, name: "Bank <One>" }], [{ id: 9, name: "Food & Co", budget_month: "2026-03-01" }], { today: "2026-03-09" });
    const names = [...html.matchAll(/name="([a-z_]+)"/g)].map((m) => m[1]);
    assert.deepEqual(names, ["transaction_type", "transaction_type", "date", "name", "amount", "account_id", "budget_category_id", "notes"]);
    assert.match(html, /value="expense" checked/);
    assert.ok(!/value="income" checked/.test(html));
    assert.match(html, /type="date" name="date" value="2026-03-09" required/);
    assert.ok(html.includes('<option value="">Cash (no account)</option><option value="5">Bank &lt;One&gt;</option>'));
    assert.ok(html.includes('<option value="">— Unassigned —</option><option value="9">Food &amp; Co</option>'));
    assert.ok(html.includes('id="new-tx-category" data-tx-type-target="categoryField"'));
    assert.ok(html.includes('id="new-transaction-form" data-controller="tx-type"'));
    assert.match(html, /<p id="new-tx-category-note" class="[^"]* hidden"><\/p>/);
    const none = newTransaction([], [], { today: "2026-07-04", hasBudget: false });
    assert.match(none, /id="new-tx-category-note" class="[^"]*text-gray-500">No budget for July 2026 yet: the transaction stays unassigned\.</);
    assert.deepEqual(optionValues(none).slice(1), [""]);
  });

  test("the date field starts at the local calendar date", () => {
    const zone = process.env.TZ;
    try {
      const cases = [
        ["America/Los_Angeles", "2026-12-31T20:30:00-08:00", "2026-12-31"],
        ["Pacific/Auckland", "2026-12-01T08:30:00+13:00", "2026-12-01"],
        ["UTC", "2026-03-09T23:30:00Z", "2026-03-09"],
      ];
      for (const [tz, moment, date] of cases) {
        process.env.TZ = tz;
        assert.equal(todayLocal(new Date(moment)), date, tz);
      }
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  test("editDateModal shows From, the original date when there is one, and escapes the date", () => {
    const html = editDateModal({ id: 3, date: "2026-03-05", original_date: "2026-02-01" });
    assert.ok(html.includes("Move Transaction Date") && html.includes("Mar 5, 2026") && html.includes("Original: Feb 1, 2026"));
    assert.ok(html.includes('id="edit-date-input" class="input" value="2026-03-05"'));
    assert.ok(html.includes('id="edit-date-submit" class="btn-primary w-full'));
    assert.ok(!editDateModal({ id: 3, date: "2026-03-05", original_date: null }).includes("Original:"));
    assert.ok(!editDateModal({ id: 3, date: '"><script>', original_date: null }).includes("<script>"));
  });

  test("newSplit and splitRow: subtitle, total, selected category when offered, amounts above zero only", () => {
    const offered = [{ id: 1, name: "Food" }, { id: 2, name: "Fun <3>" }];
    const html = newSplit({
      transaction: { id: 4, name: "raw", merchant_name: "Mart & Co", amount: -42.5 },
      categories: offered,
      splits: [{ budget_category_id: 2, amount: 20 }, { budget_category_id: 99, amount: 0 }],
      error: "Split amounts must sum to $42.50 <now>",
    });
    assert.ok(html.includes("Mart &amp; Co · $42.50"));
    assert.ok(html.includes('data-controller="split-form" data-split-form-total-value="42.5"'));
    assert.ok(html.includes("Split amounts must sum to $42.50 &lt;now&gt;"));
    assert.deepEqual(selectedValues(html), ["2"], "a category not offered shows — Category —");
    assert.deepEqual([...html.matchAll(/name="splits\[\]\[amount\]"[^>]*value="([^"]*)"/g)].map((m) => m[1]), ["20", ""]);
    assert.match(html, /<button type="submit" disabled[^>]*data-split-form-target="submit">Save Splits<\/button>/);
    const row = splitRow(offered);
    assert.match(row, /type="text" inputmode="decimal" autocomplete="off" name="splits\[\]\[amount\]" placeholder="0.00" required/);
    assert.ok(row.includes("&times;</button>") && row.includes('<option value="">— Category —</option>'));
    assert.ok(row.includes(">Fun &lt;3&gt;</option>"));
  });
});
