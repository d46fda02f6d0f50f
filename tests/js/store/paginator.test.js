import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { dbExec } from "/js/db.js";
import { Paginator, watchScrollSentinel } from "/js/mvc/paginator.js";
import { freshDb, rawDb } from "../../support/db.js";
import { currentBackend } from "../../support/sqlite_backend.js";

function seed(n) {
  const insert = rawDb().prepare("INSERT INTO transactions (account_id, amount, date, name) VALUES (1, ?, ?, ?)");
  rawDb().transaction(() => {
    for (let i = 1; i <= n; i++) insert.run(i, `2024-01-${String((i % 28) + 1).padStart(2, "0")}`, `tx ${i}`);
  })();
}

const listOptions = (extra = {}) => ({
  sql: "SELECT id FROM transactions WHERE account_id = ? ORDER BY date DESC, id DESC",
  countSql: "SELECT COUNT(*) AS n FROM transactions WHERE account_id = ?",
  bind: [1],
  perPage: 30,
  ...extra,
});

function countQueries() {
  const backend = currentBackend();
  const exec = backend.exec;
  const seen = [];
  backend.exec = (sql, bind) => (seen.push([sql, bind]), exec(sql, bind));
  return { seen, stop: () => (backend.exec = exec) };
}

async function drain(p) {
  const pages = [];
  while (p.hasMore) pages.push((await p.next()).length);
  return pages;
}

describe("Paginator", () => {
  beforeEach(freshDb);

  for (const [total, pages, label] of [
    [0, [0], "No results"],
    [30, [30], "1\u201330 of 30"],
    [31, [30, 1], "1\u201331 of 31"],
    [1234, [...Array(41).fill(30), 4], "1\u20131234 of 1,234"],
  ]) {
    test(`${total} rows: pages ${pages.length}, then "${label}", then no further query`, async () => {
      seed(total);
      const p = new Paginator(listOptions());
      assert.deepEqual(await drain(p), pages);
      assert.equal(p.countLabel, label);
      assert.equal(p.total, total);
      assert.equal(p.hasMore, false);

      const q = countQueries();
      assert.deepEqual(await p.next(), []);
      q.stop();
      assert.deepEqual(q.seen, []);
    });
  }

  test("the first page of 1,234 reads 1–30 of 1,234; the count runs once, with the first page", async () => {
    seed(1234);
    const q = countQueries();
    const p = new Paginator(listOptions());
    const first = await p.next();
    assert.equal(p.countLabel, "1\u201330 of 1,234");
    await p.next();
    q.stop();
    assert.equal(first.length, 30);
    assert.deepEqual(q.seen, [
      ["SELECT COUNT(*) AS n FROM transactions WHERE account_id = ?", [1]],
      ["SELECT id FROM transactions WHERE account_id = ? ORDER BY date DESC, id DESC LIMIT ? OFFSET ?", [1, 30, 0]],
      ["SELECT id FROM transactions WHERE account_id = ? ORDER BY date DESC, id DESC LIMIT ? OFFSET ?", [1, 30, 30]],
    ]);
  });

  test("pages follow the order without overlap", async () => {
    seed(65);
    const p = new Paginator(listOptions());
    const ids = [];
    while (p.hasMore) ids.push(...(await p.next()).map((r) => r.id));
    const all = (await dbExec(listOptions().sql, [1])).map((r) => r.id);
    assert.deepEqual(ids, all);
  });

  test("a row query that lists rows twice ends the paging when loaded reaches the total", async () => {
    seed(20);
    const p = new Paginator(
      listOptions({
        sql: "SELECT t.id FROM transactions t JOIN (SELECT 1 UNION ALL SELECT 2) ORDER BY t.id",
        countSql: "SELECT COUNT(*) AS n FROM transactions",
        bind: [],
        perPage: 30,
      }),
    );
    assert.deepEqual(await drain(p), [30]);
    assert.equal(p.countLabel, "1\u201330 of 20");
  });

  test("a failing query rejects; loaded and hasMore stay as they were", async () => {
    seed(40);
    const p = new Paginator(listOptions());
    await p.next();
    await rawDb().exec("DROP TABLE transactions");
    await assert.rejects(p.next(), /no such table: transactions/);
    assert.equal(p.loaded, 30);
    assert.equal(p.hasMore, true);
  });
});

describe("watchScrollSentinel", () => {
  test("an id that is not in the page gives null and watches nothing", () => {
    globalThis.document = { getElementById: () => null };
    globalThis.IntersectionObserver = class {
      constructor() {
        throw new Error("must not watch");
      }
    };
    try {
      assert.equal(watchScrollSentinel("scroll-sentinel", () => {}), null);
    } finally {
      delete globalThis.document;
      delete globalThis.IntersectionObserver;
    }
  });
});
