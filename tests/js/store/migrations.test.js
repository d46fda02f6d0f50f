import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createHash } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { dbExec, dbRun, initDb } from "/js/db.js";
import { migrations, runMigrations } from "/js/migrations.js";
import { currentBackend, testDbPath } from "../../support/sqlite_backend.js";

// Records every statement the runner sends and every console line it writes.
function watch() {
  const backend = currentBackend();
  const calls = [];
  const lines = [];
  const { exec, run } = backend;
  backend.exec = (sql, bind) => (calls.push(["exec", sql, bind]), exec(sql, bind));
  backend.run = (sql, bind) => (calls.push(["run", sql, bind]), run(sql, bind));
  const log = console.log;
  const error = console.error;
  console.log = (...a) => lines.push(["log", ...a]);
  console.error = (...a) => lines.push(["error", ...a]);
  const stop = () => {
    Object.assign(backend, { exec, run });
    console.log = log;
    console.error = error;
  };
  return { calls, lines, stop };
}

async function emptyDb() {
  await initDb();
  currentBackend().reset();
}

const sqlite3 = (sql) => JSON.parse(execFileSync("sqlite3", ["-json", testDbPath(), sql], { encoding: "utf8" }) || "[]");

describe("runMigrations", () => {
  let w;
  beforeEach(emptyDb);
  afterEach(() => w?.stop());

  test("a new database gets every step in array order, records each version and logs the counts", async () => {
    w = watch();
    await runMigrations();
    w.stop();

    const ups = w.calls.filter(([k, sql]) => k === "run" && !sql.startsWith("INSERT OR IGNORE INTO schema_migrations"));
    // Step 1 runs once unconditionally, then again as the first unrecorded step.
    assert.deepEqual(
      ups.map(([, sql]) => sql),
      [migrations[0].up, ...migrations.map((m) => m.up)],
    );
    const records = w.calls.filter(([, sql]) => sql.startsWith("INSERT OR IGNORE INTO schema_migrations")).map(([, , b]) => b[0]);
    assert.deepEqual(records, migrations.map((m) => m.version));
    assert.deepEqual(records.slice(18, 20), [20, 19]);

    const versions = (await dbExec("SELECT version FROM schema_migrations ORDER BY version")).map((r) => r.version);
    assert.deepEqual(versions, Array.from({ length: migrations.length }, (_, i) => i + 1));
    assert.deepEqual(w.lines, [["log", "[migrations] transactions after migrations:", 0]]);
  });

  test("a second start runs only the bookkeeping", async () => {
    await quiet(runMigrations);
    await dbRun("INSERT INTO transactions (account_id, amount, date) VALUES (?, ?, ?)", [1, 2.5, "2024-01-02"]);
    w = watch();
    await runMigrations();
    w.stop();
    assert.deepEqual(
      w.calls.map(([k, sql]) => [k, sql]),
      [
        ["exec", "SELECT COUNT(*) AS n FROM transactions"],
        ["run", migrations[0].up],
        ["exec", "SELECT version FROM schema_migrations"],
        ["exec", "SELECT COUNT(*) AS n FROM transactions"],
      ],
    );
    assert.deepEqual(w.lines, [
      ["log", "[migrations] transactions before migrations:", 1],
      ["log", "[migrations] transactions after migrations:", 1],
    ]);
  });

  test("versions 1 to 18 recorded: the column is added first, then the duplicates go", async () => {
    for (const m of migrations.slice(0, 18)) {
      await dbRun(m.up);
      await dbRun("INSERT OR IGNORE INTO schema_migrations (version) VALUES (?)", [m.version]);
    }
    w = watch();
    await runMigrations();
    w.stop();
    const steps = w.calls.filter(([k, sql]) => k === "run" && sql !== migrations[0].up).map(([, sql, b]) => b[0] ?? sql);
    const later = migrations.slice(20).flatMap((m) => [m.up, m.version]);
    assert.deepEqual(steps, [migrations[18].up, 20, migrations[19].up, 19, ...later]);
    assert.ok(sqlite3("SELECT name FROM pragma_table_info('transactions')").some((c) => c.name === "original_date"));
  });

  test("a database of the first twenty versions gains the later indexes and keeps every earlier one", async () => {
    for (const m of migrations.slice(0, 20)) {
      await dbRun(m.up);
      await dbRun("INSERT INTO schema_migrations (version) VALUES (?)", [m.version]);
    }
    const indexes = () => sqlite3("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name").map((r) => r.name);
    const before = indexes();
    await quiet(runMigrations);
    const after = indexes();
    assert.deepEqual(before.filter((n) => !after.includes(n)), []);
    assert.deepEqual(after.filter((n) => !before.includes(n)).sort(), [
      "index_budget_categories_on_budget_id",
      "index_budgets_on_month",
      "index_transaction_splits_on_budget_category_id",
      "index_transaction_splits_on_transaction_id",
      "index_transactions_on_budget_category_id_and_flags",
      "index_transactions_on_deleted_at_and_date",
    ]);
  });

  test("the column already present but version 20 unrecorded still starts, and records 20", async () => {
    await quiet(runMigrations);
    await dbRun("DELETE FROM schema_migrations WHERE version = ?", [20]);
    await quiet(runMigrations);
    const rows = await dbExec("SELECT version FROM schema_migrations WHERE version = ?", [20]);
    assert.equal(rows.length, 1);
    await quiet(runMigrations); // and every later start too
  });

  test("version 19 recorded but not 20 gets only the column", async () => {
    await quiet(runMigrations);
    await dbRun("DELETE FROM schema_migrations WHERE version = ?", [20]);
    execFileSync("sqlite3", [testDbPath(), "ALTER TABLE transactions DROP COLUMN original_date"]);
    w = watch();
    await runMigrations();
    w.stop();
    const ran = w.calls.filter(([k, sql]) => k === "run" && sql !== migrations[0].up).map(([, sql]) => sql);
    assert.deepEqual(ran, [migrations[18].up, "INSERT OR IGNORE INTO schema_migrations (version) VALUES (?)"]);
  });

  test("a failing step rejects, leaves the steps before it recorded and runs nothing after", async () => {
    // An older category_groups without "position": its index step cannot be made.
    await dbRun("CREATE TABLE category_groups (id INTEGER PRIMARY KEY, name TEXT)");
    await assert.rejects(quiet(runMigrations), /no such column: position/);
    const versions = (await dbExec("SELECT version FROM schema_migrations ORDER BY version")).map((r) => r.version);
    assert.deepEqual(versions, [1, 2, 3, 4]);
    assert.deepEqual(sqlite3("SELECT name FROM sqlite_master WHERE name = 'budgets'"), []);
  });

  test("the after-count failing is logged as an error and the run still resolves", async () => {
    await quiet(runMigrations);
    await dbRun("DROP TABLE transactions");
    await dbRun("CREATE VIEW transactions AS SELECT nosuchcolumn FROM users");
    w = watch();
    await runMigrations();
    w.stop();
    assert.equal(w.lines.length, 1);
    assert.equal(w.lines[0][0], "error");
    assert.equal(w.lines[0][1], "[migrations] could not count transactions:");
  });
});

describe("bank-transaction clean-up (step 19)", () => {
  beforeEach(async () => {
    await emptyDb();
    await quiet(runMigrations);
  });

  test("keeps the earliest of live bank twins, and every soft-deleted or hand-entered twin", async () => {
    const rows = [
      // [plaid id, name, deleted_at, account, amount]
      ["p1", "Coffee", null, 1, 4.5], // kept: lowest id of its group
      ["p2", "Coffee", null, 1, 4.5], // deleted
      ["p3", "Coffee", "2024-03-01T00:00:00.000Z", 1, 4.5], // soft-deleted: stays
      [null, "Coffee", null, 1, 4.5], // hand-entered: stays
      ["p4", "Coffee", null, 2, 4.5], // other account: stays
      ["p5", "Coffee", null, 1, 4.75], // other amount: stays
      ["p6", null, null, 1, 9], // NULL names group together: kept
      ["p7", null, null, 1, 9], // deleted
    ];
    for (const [pid, name, del, acct, amount] of rows) {
      await dbRun(
        "INSERT INTO transactions (account_id, plaid_transaction_id, name, amount, date, deleted_at) VALUES (?, ?, ?, ?, ?, ?)",
        [acct, pid, name, amount, "2024-03-01", del],
      );
    }
    await dbRun("INSERT INTO transaction_splits (transaction_id, budget_category_id, amount) VALUES (?, ?, ?)", [2, 1, 4.5]);
    await dbRun(migrations.find((m) => m.version === 19).up);
    const left = (await dbExec("SELECT id FROM transactions ORDER BY id")).map((r) => r.id);
    assert.deepEqual(left, [1, 3, 4, 5, 6, 7]);
    assert.equal((await dbExec("SELECT COUNT(*) AS n FROM transaction_splits"))[0].n, 1);
  });
});

// Files out there have run these texts: a step, once shipped, keeps every
// character, and none leaves the list. A new step is added here as it ships.
test("every recorded step keeps its text and its place", () => {
  const digest = (text) => createHash("sha256").update(text, "utf8").digest("hex");
  const pinned = JSON.parse(readFileSync(new URL("./migration_steps.json", import.meta.url), "utf8"));
  const now = migrations.map((m) => ({ version: m.version, up: digest(m.up), ...(m.present ? { present: digest(m.present) } : {}) }));
  assert.deepEqual(now.slice(0, pinned.length), pinned);
  assert.deepEqual(now.slice(pinned.length), [], "a step not yet in migration_steps.json");
});

// The schema on the real file, read with the sqlite3 command-line tool.
describe("schema", () => {
  beforeEach(async () => {
    await emptyDb();
    await quiet(runMigrations);
  });

  const col = (name, type, { nn = 0, dflt = null, pk = 0 } = {}) => ({ name, type, notnull: nn, dflt_value: dflt, pk });
  const id = col("id", "INTEGER", { pk: 1 });
  const stamps = [col("created_at", "TEXT"), col("updated_at", "TEXT")];
  const text = (n) => col(n, "TEXT");
  const real = (n) => col(n, "REAL");
  const intNN = (n) => col(n, "INTEGER", { nn: 1 });
  const textNN = (n) => col(n, "TEXT", { nn: 1 });
  const flag = (n) => col(n, "INTEGER", { nn: 1, dflt: "0" });
  const money = (n) => col(n, "REAL", { nn: 1, dflt: "0.0" });

  const tables = {
    schema_migrations: [col("version", "INTEGER", { pk: 1 })],
    users: [id, col("email", "TEXT", { nn: 1, dflt: "''" }), ...stamps],
    category_groups: [id, textNN("name"), col("position", "INTEGER", { nn: 1, dflt: "0" }), ...stamps],
    budgets: [id, intNN("user_id"), textNN("month"), money("total_income"), ...stamps],
    budget_categories: [
      id, intNN("budget_id"), intNN("category_group_id"), textNN("name"), text("emoji"), money("planned_amount"), ...stamps,
    ],
    plaid_items: [
      id, intNN("user_id"), text("access_token"), text("item_id"), text("institution_id"), text("institution_name"),
      text("cursor"), text("proxy_external_id"), ...stamps,
    ],
    accounts: [
      id, intNN("plaid_item_id"), textNN("plaid_account_id"), text("name"), text("official_name"), text("mask"),
      text("account_type"), text("subtype"), real("available_balance"), real("current_balance"), ...stamps,
    ],
    transactions: [
      id, intNN("account_id"), col("budget_category_id", "INTEGER"), text("plaid_transaction_id"), text("name"),
      text("merchant_name"), col("amount", "REAL", { nn: 1 }), textNN("date"), flag("pending"), flag("is_income"),
      flag("untracked"), text("notes"), text("plaid_category"), text("deleted_at"), ...stamps, text("original_date"),
    ],
    transaction_splits: [id, intNN("transaction_id"), intNN("budget_category_id"), col("amount", "REAL", { nn: 1 }), ...stamps],
    sinking_funds: [
      id, intNN("user_id"), textNN("name"), text("emoji"), money("goal_amount"), money("current_amount"),
      text("target_date"), text("notes"), ...stamps,
    ],
    merchant_rules: [id, intNN("user_id"), intNN("budget_category_id"), text("pattern"), ...stamps],
  };

  const references = {
    budgets: [["user_id", "users"]],
    budget_categories: [["budget_id", "budgets"], ["category_group_id", "category_groups"]],
    plaid_items: [["user_id", "users"]],
    accounts: [["plaid_item_id", "plaid_items"]],
    transactions: [["account_id", "accounts"], ["budget_category_id", "budget_categories"]],
    transaction_splits: [["transaction_id", "transactions"], ["budget_category_id", "budget_categories"]],
    sinking_funds: [["user_id", "users"]],
    merchant_rules: [["user_id", "users"], ["budget_category_id", "budget_categories"]],
  };

  test("every table has its columns in order, with type, NOT NULL, default and key", () => {
    const names = sqlite3("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    assert.deepEqual(names.map((r) => r.name), Object.keys(tables).sort());
    for (const [table, cols] of Object.entries(tables)) {
      const got = sqlite3(`SELECT name, type, "notnull", dflt_value, pk FROM pragma_table_info('${table}') ORDER BY cid`);
      assert.deepEqual(got, cols, table);
      const ddl = sqlite3(`SELECT sql FROM sqlite_master WHERE name = '${table}'`)[0].sql;
      if (table !== "schema_migrations") assert.match(ddl, /id INTEGER PRIMARY KEY AUTOINCREMENT/, table);
      assert.doesNotMatch(ddl, /CHECK|ON DELETE|ON UPDATE/i, table);
    }
    assert.deepEqual(sqlite3("SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger')"), []);
  });

  test("references are declarations in table order without actions", () => {
    for (const table of Object.keys(tables)) {
      const fks = sqlite3(`SELECT "from", "table", "to", on_update, on_delete FROM pragma_foreign_key_list('${table}') ORDER BY id DESC`);
      const want = (references[table] ?? []).map(([from, parent]) => ({
        from, table: parent, to: "id", on_update: "NO ACTION", on_delete: "NO ACTION",
      }));
      assert.deepEqual(fks, want, table);
    }
  });

  test("the indexes, their columns, uniqueness and the partial one", () => {
    const got = sqlite3(`
      SELECT m.name, m.tbl_name AS tbl, l."unique" AS uniq, l.partial,
             (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) AS cols
      FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name
      WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name`);
    assert.deepEqual(got, [
      { name: "index_accounts_on_plaid_account_id", tbl: "accounts", uniq: 1, partial: 0, cols: "plaid_account_id" },
      { name: "index_budget_categories_on_budget_id", tbl: "budget_categories", uniq: 0, partial: 0, cols: "budget_id" },
      { name: "index_budgets_on_month", tbl: "budgets", uniq: 0, partial: 0, cols: "month" },
      { name: "index_budgets_on_user_id_and_month", tbl: "budgets", uniq: 1, partial: 0, cols: "user_id,month" },
      { name: "index_category_groups_on_position", tbl: "category_groups", uniq: 0, partial: 0, cols: "position" },
      { name: "index_transaction_splits_on_budget_category_id", tbl: "transaction_splits", uniq: 0, partial: 0, cols: "budget_category_id" },
      { name: "index_transaction_splits_on_transaction_id", tbl: "transaction_splits", uniq: 0, partial: 0, cols: "transaction_id" },
      {
        name: "index_transactions_on_budget_category_id_and_flags", tbl: "transactions", uniq: 0, partial: 0,
        cols: "budget_category_id,deleted_at,is_income,untracked",
      },
      { name: "index_transactions_on_date", tbl: "transactions", uniq: 0, partial: 0, cols: "date" },
      { name: "index_transactions_on_deleted_at", tbl: "transactions", uniq: 0, partial: 0, cols: "deleted_at" },
      { name: "index_transactions_on_deleted_at_and_date", tbl: "transactions", uniq: 0, partial: 0, cols: "deleted_at,date" },
      { name: "index_transactions_on_plaid_transaction_id", tbl: "transactions", uniq: 1, partial: 1, cols: "plaid_transaction_id" },
      { name: "index_users_on_email", tbl: "users", uniq: 1, partial: 0, cols: "email" },
    ]);
    const partial = sqlite3("SELECT sql FROM sqlite_master WHERE name = 'index_transactions_on_plaid_transaction_id'")[0].sql;
    assert.match(partial, /WHERE plaid_transaction_id IS NOT NULL$/);
  });

  test("foreign keys are not enforced", async () => {
    await dbRun("INSERT INTO accounts (plaid_item_id, plaid_account_id) VALUES (?, ?)", [999, "a"]);
    await dbRun("INSERT INTO plaid_items (user_id) VALUES (?)", [1]);
    await dbRun("INSERT INTO accounts (plaid_item_id, plaid_account_id) VALUES (?, ?)", [1, "b"]);
    await dbRun("DELETE FROM plaid_items WHERE id = ?", [1]);
    assert.equal((await dbExec("SELECT COUNT(*) AS n FROM accounts"))[0].n, 2);
  });
});

async function quiet(fn) {
  const { log, error } = console;
  console.log = console.error = () => {};
  try {
    return await fn();
  } finally {
    Object.assign(console, { log, error });
  }
}

describe("two processes starting on one new file at once", () => {
  // Each loads the modules, says so, and migrates when told to go.
  const child = `
    const { initDb } = await import("/js/db.js");
    const { runMigrations } = await import("/js/migrations.js");
    console.log = () => {};
    process.stdout.write("ready\\n");
    process.stdin.once("data", async (at) => {
      while (Date.now() < Number(String(at)));
      try {
        await initDb();
        await runMigrations();
        process.stdout.write("started");
      } catch (err) {
        process.stdout.write("DB init failed: " + (err?.message ?? String(err)));
      }
      process.exit(0);
    });`;

  const spawnChild = (file) => {
    const p = spawn(process.execPath, ["--import", "./tests/support/register.mjs", "--input-type=module", "-e", child], {
      env: { ...process.env, FERN_TEST_DB: file },
      stdio: ["pipe", "pipe", "inherit"],
    });
    let out = "";
    const ready = new Promise((ok) => p.stdout.on("data", (d) => ((out += d), out.startsWith("ready\n") && ok())));
    const done = new Promise((ok, fail) => (p.on("error", fail), p.on("close", () => ok(out.slice("ready\n".length)))));
    return { ready, done, go: (at) => p.stdin.end(String(at)) };
  };

  test("both start, and the file holds every step once", async () => {
    const dir = mkdtempSync(join(tmpdir(), "fern-race-"));
    try {
      for (let round = 0; round < 4; round++) {
        const file = join(dir, `race-${round}.db`);
        const pair = [spawnChild(file), spawnChild(file)];
        await Promise.all(pair.map((c) => c.ready));
        // Both wait for one moment, so their first statements meet.
        const at = Date.now() + 300;
        pair.forEach((c) => c.go(at));
        assert.deepEqual(await Promise.all(pair.map((c) => c.done)), ["started", "started"], `round ${round}`);
        const db = new Database(file, { readonly: true });
        assert.deepEqual(db.prepare("SELECT version FROM schema_migrations ORDER BY version").pluck().all(),
          migrations.map((m) => m.version).sort((a, b) => a - b));
        assert.equal(db.prepare("SELECT COUNT(*) FROM pragma_table_info('transactions') WHERE name = 'original_date'").pluck().get(), 1);
        db.close();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
