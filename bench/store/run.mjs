// The store through each Node-side back end: migrations on a new file, 10,000
// inserts, and the first 30-row page of a list over them (count + page).
//
//   node --import ./tests/support/register.mjs bench/store/run.mjs [desktop|test] [runs]
//
// "desktop" is db-desktop.js over the stand-in shell bridge (real files, two
// pooled connections, values crossing as JSON); "test" is the Node test back end.
// Without a back end named, both run, each in its own process.
import { spawnSync } from "node:child_process";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const [which, runsArg] = process.argv.slice(2);
const RUNS = Number(runsArg) || 5;
const INSERTS = 10_000;

if (!which) {
  for (const b of ["desktop", "test"]) {
    spawnSync(process.execPath, [...process.execArgv, fileURLToPath(import.meta.url), b, String(RUNS)], { stdio: "inherit" });
  }
  process.exit(0);
}

let bridge = null;
if (which === "desktop") {
  const { installFakeBridge } = await import("../../tests/support/fake_bridge.js");
  bridge = installFakeBridge();
}
const { initDb, dbRun } = await import("/js/db.js");
const { runMigrations } = await import("/js/migrations.js");
const { Paginator } = await import("/js/mvc/paginator.js");

async function newDatabase() {
  if (bridge) bridge.reset();
  else (await import("../../tests/support/sqlite_backend.js")).currentBackend().reset();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const quiet = async (fn) => {
  const log = console.log;
  console.log = () => {};
  try {
    return await fn();
  } finally {
    console.log = log;
  }
};

await initDb();
const migrate = [];
const insert = [];
const page = [];
for (let r = 0; r < RUNS; r++) {
  await newDatabase();
  let t = performance.now();
  await initDb();
  await quiet(runMigrations);
  migrate.push(performance.now() - t);

  t = performance.now();
  for (let i = 0; i < INSERTS; i++) {
    await dbRun(
      "INSERT INTO transactions (account_id, name, amount, date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      [1 + (i % 4), `Merchant ${i % 200}`, (i % 500) / 7, `2025-${String(1 + (i % 12)).padStart(2, "0")}-15`, "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"],
    );
  }
  insert.push(performance.now() - t);

  for (let k = 0; k < 10; k++) {
    t = performance.now();
    await new Paginator({
      sql: "SELECT * FROM transactions WHERE deleted_at IS NULL ORDER BY date DESC, id DESC",
      countSql: "SELECT COUNT(*) AS n FROM transactions WHERE deleted_at IS NULL",
    }).next();
    page.push(performance.now() - t);
  }
}

console.log(`store back end "${which}", median of ${RUNS} runs`);
console.log(`  migrations on a new file:         ${ms(median(migrate))}`);
console.log(`  ${INSERTS} inserts, one at a time:  ${ms(median(insert))} (${((median(insert) / INSERTS) * 1000).toFixed(0)} µs each)`);
console.log(`  first 30-row page over them:      ${ms(median(page))}`);
