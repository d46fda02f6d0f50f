// Bank sync throughput: new bank transactions through the real sync (the service
// client against the development service on loopback, the models, the store)
// beside plain per-row commits of the same rows on the same disk, measured in the
// same run, interleaved.
//
//   FERN_PATH_BIN=build/fern-path node --import ./tests/support/register.mjs bench/sync/run.mjs [desktop|browser|both] [runs]
//
// ROWS (default 10000) and PAGE (default 500, the bank feed's largest page) set
// the work; REF_ROWS times the per-row dbRun reference on the first rows only
// (its cost is per row; OPFS commits are slow). Desktop: the reference is SQLite itself (better-sqlite3, WAL,
// synchronous FULL, as the app's connections run) on a file beside the app's
// database; the app's own dbRun one row at a time is printed too. Browser: the
// reference is dbRun one row at a time on the same OPFS store.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, closeAll, startServer } from "../../tests/support/browser.js";
import { startDesktop } from "../../tests/support/desktop.js";
import { startDevService } from "../../tools/dev-service/service.js";
import { migrations } from "/js/migrations.js";

const target = ["desktop", "browser", "both"].includes(process.argv[2]) ? process.argv[2] : "both";
const RUNS = Number(process.argv[3] ?? process.argv[2]) || 3;
const ROWS = Number(process.env.ROWS) || 10_000;
const PAGE = Number(process.env.PAGE) || 500;
// Per-row commits cost the same for each row; a slow store (OPFS) times the first REF_ROWS only.
const REF_ROWS = Math.min(ROWS, Number(process.env.REF_ROWS) || ROWS);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (perSecond, ms, n) => `${perSecond.toFixed(0).padStart(8)} rows/s  (${n} rows in ${ms.toFixed(0)} ms)`;

const ITEM = "bench-item";
const ACCOUNT = "bench-acc";
const STAMP = "2026-01-01T00:00:00.000Z";
const INSERT = `INSERT INTO transactions (account_id, amount, date, name, merchant_name, pending, plaid_category,
  plaid_transaction_id, is_income, untracked, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)`;

const bankRows = Array.from({ length: ROWS }, (_, i) => ({
  plaid_transaction_id: `bench-tx-${i}`,
  plaid_account_id: ACCOUNT,
  amount: Math.round(((i * 7919) % 20000) - 2000) / 100,
  date: `2025-${String(1 + (i % 12)).padStart(2, "0")}-${String(1 + (i % 28)).padStart(2, "0")}`,
  name: `MERCHANT ${i % 400}`,
  merchant_name: i % 3 ? `Merchant ${i % 400}` : "",
  pending: i % 50 === 0,
  category: ["Shops", `Kind ${i % 9}`],
}));
// The values the sync stores for a bank row, as plain per-row inserts bind them (account id 1).
const plainValues = bankRows.map((t) => [1, t.amount, t.date, t.name, t.merchant_name || null, t.pending ? 1 : 0,
  t.category.join(", "), t.plaid_transaction_id, STAMP, STAMP]);

const service = await startDevService();
const user = service.createUser("bench@example.com", "correct horse", { balanceCents: 1e9 });
const tokens = service.issueTokens(user, { ttlSeconds: 24 * 3600 });

// The answers of one sync: every page of new rows and each page's balances.
function scriptSync(run) {
  const pages = Math.ceil(ROWS / PAGE);
  for (let p = 0; p < pages; p++) {
    service.script({
      path: "/api/capability", capability: "sync_transactions", status: 200,
      body: { added: bankRows.slice(p * PAGE, (p + 1) * PAGE), modified: [], removed: [], next_cursor: `c-${run}-${p + 1}`, has_more: p < pages - 1 },
    });
    service.script({
      path: "/api/capability", capability: "get_accounts", status: 200,
      body: { accounts: [{ plaid_account_id: ACCOUNT, current_balance: p, available_balance: p }] },
    });
  }
}

// Runs in the page: the store (opened here unless the app's boot did) with one
// linked item and its account.
async function pageSetup({ item, account, booted }) {
  console.log = () => {};
  const { initDb, dbRun } = await import("/js/db.js");
  const { runMigrations } = await import("/js/migrations.js");
  if (!booted) {
    await initDb();
    await runMigrations();
  }
  await dbRun("INSERT OR IGNORE INTO plaid_items (id, user_id, institution_name, proxy_external_id, item_id, access_token) VALUES (1, 1, 'Bench', ?, ?, 'proxy')", [item, item]);
  await dbRun("INSERT OR IGNORE INTO accounts (id, plaid_item_id, plaid_account_id, name) VALUES (1, 1, ?, 'Bench')", [account]);
  return true;
}

// Runs in the page: one whole sync from an empty table; its time and the rows it left.
async function pageSync({ base, item }) {
  const { dbExec, dbRun } = await import("/js/db.js");
  const { syncBankItems } = await import("/js/plaid_sync.js");
  const { createClient } = await import("/js/proxy_client.js");
  await dbRun("DELETE FROM transactions");
  await dbRun("UPDATE plaid_items SET cursor = NULL");
  const client = createClient({ baseUrl: base });
  const t = performance.now();
  await syncBankItems(client, [{ proxy_external_id: item }]);
  const ms = performance.now() - t;
  return { ms, rows: (await dbExec("SELECT COUNT(*) AS n FROM transactions"))[0].n };
}

// Runs in the page: the same rows, one dbRun each, from an empty table.
async function pagePerRow({ sql, values }) {
  const { dbRun } = await import("/js/db.js");
  await dbRun("DELETE FROM transactions");
  const t = performance.now();
  for (const v of values) await dbRun(sql, v);
  const ms = performance.now() - t;
  await dbRun("DELETE FROM transactions");
  return ms;
}

// SQLite itself, one commit per row, as the app's connections are set up.
function plainCommits(dir) {
  const file = join(dir, "plain-commits.db");
  for (const f of [file, `${file}-wal`, `${file}-shm`]) rmSync(f, { force: true });
  const db = new Database(file);
  db.pragma("journal_mode = WAL");
  db.pragma("synchronous = FULL");
  db.pragma("foreign_keys = OFF"); // as the app's connections run
  for (const step of migrations) db.exec(step.up);
  const insert = db.prepare(INSERT);
  const t = performance.now();
  for (const v of plainValues) insert.run(v);
  const ms = performance.now() - t;
  db.close();
  return ms;
}

// Each run holds times in ms: `sync` for ROWS rows, the references for `refRows` rows.
function report(name, runs, refRows) {
  const sync = median(runs.map((r) => r.sync));
  const syncRate = (ROWS / sync) * 1000;
  console.log(`\n${name}: ${ROWS} new bank transactions in pages of ${PAGE}, median of ${runs.length} runs`);
  console.log(`  bank sync                       ${fmt(syncRate, sync, ROWS)}`);
  for (const [label, key] of [["plain per-row commits (SQLite)", "plain"], ["per-row dbRun through the store", "perRow"]]) {
    if (runs[0][key] === undefined) continue;
    const ms = median(runs.map((r) => r[key]));
    const n = key === "plain" ? ROWS : refRows;
    const perSecond = (n / ms) * 1000;
    console.log(`  ${label.padEnd(31)} ${fmt(perSecond, ms, n)}   sync / this: ${(syncRate / perSecond).toFixed(2)}x`);
  }
}

async function desktop() {
  const app = await startDesktop();
  try {
    const dir = join(app.dirs.data, "com.fernpath.app");
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, "auth.json"), JSON.stringify({ qvx_token: tokens.token, qvx_refresh_token: tokens.refresh_token }), { mode: 0o600 });
    await app.goto("/robots.txt");
    await app.run((base) => localStorage.setItem("qvx_base_url", base), service.url);
    // The app's own page, booted and signed in, so modules resolve as in use.
    await app.goto("/accounts");
    await app.waitFor(() => document.querySelector("#main-content h1"), { timeout: 30000 });
    await app.run(pageSetup, { item: ITEM, account: ACCOUNT, booted: true });
    const config = join(app.dirs.config, "com.fernpath.app");
    const rows = [];
    for (let run = 0; run < RUNS; run++) {
      service.reset();
      scriptSync(`d${run}`);
      const { ms, rows: stored } = await app.run(pageSync, { base: service.url, item: ITEM });
      if (stored !== ROWS) throw new Error(`the sync stored ${stored} rows, not ${ROWS}`);
      const plain = plainCommits(config);
      const perRow = await app.run(pagePerRow, { sql: INSERT, values: plainValues.slice(0, REF_ROWS) });
      rows.push({ sync: ms, plain, perRow });
    }
    report("desktop (fern-path, native SQL service)", rows, REF_ROWS);
  } finally {
    await app.quit();
  }
}

async function browser() {
  const server = await startServer();
  const profile = mkdtempSync(join(tmpdir(), "fern-bench-sync-"));
  // A profile on disk, as a user's browser keeps it: a throw-away one keeps OPFS in memory.
  const context = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
  try {
    const page = await context.newPage();
    await page.goto(server.url("/__harness__/blank.html"));
    await page.evaluate(([t, base]) => {
      localStorage.setItem("qvx_token", t);
      localStorage.setItem("qvx_base_url", base);
    }, [tokens.token, service.url]);
    await page.evaluate(pageSetup, { item: ITEM, account: ACCOUNT, booted: false });
    const rows = [];
    for (let run = 0; run < RUNS; run++) {
      service.reset();
      scriptSync(`b${run}`);
      const { ms, rows: stored } = await page.evaluate(pageSync, { base: service.url, item: ITEM });
      if (stored !== ROWS) throw new Error(`the sync stored ${stored} rows, not ${ROWS}`);
      const perRow = await page.evaluate(pagePerRow, { sql: INSERT, values: plainValues.slice(0, REF_ROWS) });
      rows.push({ sync: ms, perRow });
    }
    report("browser (Chromium, SQLite/WASM on OPFS)", rows, REF_ROWS);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
    await closeAll();
  }
}

try {
  console.log(`load average before: ${loadavg().map((x) => x.toFixed(1)).join(" ")} on this machine`);
  if (target !== "browser") await desktop();
  if (target !== "desktop") await browser();
  console.log(`\nload average after: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
} finally {
  await service.close();
}
