import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS, closeAll, startServer } from "/work/wt/sync/tests/support/browser.js";
const server = await startServer();
const profile = mkdtempSync(join(tmpdir(), "fern-probe-"));
const context = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
const page = await context.newPage();
await page.goto(server.url("/__harness__/blank.html"));
console.log(await page.evaluate(async () => {
  console.log = () => {};
  const { initDb, dbRun, dbExec } = await import("/js/db.js");
  const { runMigrations } = await import("/js/migrations.js");
  const { Transaction } = await import("/js/mvc/models/transaction.js");
  await initDb(); await runMigrations();
  const out = { values: [], json: [] };
  let n = 0;
  const cols = ["account_id","amount","date","name","merchant_name","pending","plaid_category","plaid_transaction_id","is_income","untracked","created_at","updated_at"];
  const upd = ["account_id","amount","date","name","merchant_name","pending","plaid_category","updated_at"].map(c => `${c} = excluded.${c}`).join(", ");
  const sql = `INSERT INTO transactions (${cols.join(", ")}) SELECT ${cols.map((_, i) => `value ->> ${i}`).join(", ")} FROM json_each(?) WHERE true ORDER BY key ON CONFLICT (plaid_transaction_id) WHERE plaid_transaction_id IS NOT NULL DO UPDATE SET ${upd}`;
  for (let k = 0; k < 12; k++) {
    const rows = Array.from({ length: 500 }, (_, i) => [1, i + 0.5, "2025-01-01", "N", null, 0, "a, b", `x-${n++}`, 0, 0, "s", "s"]);
    let t = performance.now();
    await dbRun(sql, [JSON.stringify(rows)]);
    out.json.push(performance.now() - t);
    const entries = Array.from({ length: 500 }, (_, i) => [`x-${n++}`, { account_id: 1, amount: i, date: "2025-01-01", name: "N", merchant_name: null, pending: 0, plaid_category: "a, b" }]);
    t = performance.now();
    await Transaction.upsertAllByPlaidId(entries);
    out.values.push(performance.now() - t);
  }
  for (const k of ["json", "values"]) out[k] = out[k].sort((a, b) => a - b)[6].toFixed(1);
  return out;
}));
await context.close(); rmSync(profile, { recursive: true, force: true }); await closeAll();
