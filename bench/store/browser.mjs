// The browser back end (SQLite/WASM in a worker on OPFS) in headless Chromium:
// migrations on a new database, 10,000 inserts, and the first 30-row page.
//
//   node --import ./tests/support/register.mjs bench/store/browser.mjs [runs]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS, closeAll, startServer } from "../../tests/support/browser.js";

const RUNS = Number(process.argv[2]) || 3;
const INSERTS = Number(process.env.INSERTS) || 10_000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const results = [];
const server = await startServer();

async function withProfile(fn) {
  const dir = mkdtempSync(join(tmpdir(), "fern-bench-profile-"));
  const context = await chromium.launchPersistentContext(dir, { executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
  try {
    return await fn(await context.newPage());
  } finally {
    await context.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

for (let r = 0; r < RUNS; r++) {
  // A fresh profile on disk, as a user's browser keeps it (a throw-away
  // context keeps OPFS in memory, several times slower): a new database.
  results.push(
    await withProfile(async (page) => {
      await page.goto(server.url("/__harness__/blank.html"));
      return page.evaluate(async (inserts) => {
        console.log = () => {};
        const { initDb, dbRun } = await import("/js/db.js");
        const { runMigrations } = await import("/js/migrations.js");
        const { Paginator } = await import("/js/mvc/paginator.js");
        let t = performance.now();
        await initDb();
        const open = performance.now() - t;
        t = performance.now();
        await runMigrations();
        const migrate = performance.now() - t;
        t = performance.now();
        for (let i = 0; i < inserts; i++) {
          await dbRun(
            "INSERT INTO transactions (account_id, name, amount, date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
            [1 + (i % 4), `Merchant ${i % 200}`, (i % 500) / 7, `2025-${String(1 + (i % 12)).padStart(2, "0")}-15`, "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"],
          );
        }
        const insert = performance.now() - t;
        const pages = [];
        for (let k = 0; k < 10; k++) {
          t = performance.now();
          await new Paginator({
            sql: "SELECT * FROM transactions WHERE deleted_at IS NULL ORDER BY date DESC, id DESC",
            countSql: "SELECT COUNT(*) AS n FROM transactions WHERE deleted_at IS NULL",
          }).next();
          pages.push(performance.now() - t);
        }
        pages.sort((a, b) => a - b);
        return { open, migrate, insert, page: pages[5] };
      }, INSERTS);
    }),
  );
}
await closeAll();

const pick = (k) => median(results.map((x) => x[k]));
console.log(`store back end "browser" (Chromium, OPFS), median of ${RUNS} runs`);
console.log(`  open (WASM start, OPFS pool):     ${ms(pick("open"))}`);
console.log(`  migrations on a new database:     ${ms(pick("migrate"))}`);
console.log(`  ${INSERTS} inserts, one at a time:     ${ms(pick("insert"))} (${((pick("insert") / INSERTS) * 1000).toFixed(0)} µs each)`);
console.log(`  first 30-row page over them:      ${ms(pick("page"))}`);
