// Every screen on a short and a long history, on both targets, beside the floor:
// the same statements replayed straight with SQLite on the same file. Then the
// sync, start-up and loopback server benches, when they are there.
//
//   make bench
//   node --import ./tests/support/register.mjs bench/screens/run.mjs [options]
//     --runs N        timed runs of every screen per app session (default 7)
//     --sessions N    app sessions per file and target, interleaved (default 2)
//     --targets LIST  desktop,browser (default both)
//     --sizes LIST    months of history per file (default 12,120)
//     --orders LIST   date (rows written oldest first), random (in random date order,
//                     as a backfill fills a history); default both, one table each
//     --only screens  skip the other benches
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { parseArgs } from "node:util";
import { buildHistory, monthKeys } from "./seed.mjs";
import { floorOf, recordStatements } from "./floor.mjs";
import { PER_MONTH, homeWithDatabase, load, median } from "./common.mjs";

const { values: opts } = parseArgs({
  options: {
    runs: { type: "string", default: "7" },
    sessions: { type: "string", default: "2" },
    targets: { type: "string", default: "desktop,browser" },
    sizes: { type: "string", default: "12,120" },
    orders: { type: "string", default: "date,random" },
    only: { type: "string" },
  },
});
const RUNS = Number(opts.runs);
const SESSIONS = Number(opts.sessions);
const TARGETS = opts.targets.split(",");
const SIZES = opts.sizes.split(",").map(Number);
const ORDERS = opts.orders.split(",");
const LAST_MONTH = new Date().toISOString().slice(0, 7); // the screens show the current month
const BIN = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");


// Runs in the page of either target: each screen drawn through the router as a
// click would, one after another, round after round; answers the times by screen.
async function timeScreens(screens, runs) {
  console.log = () => {};
  const { dispatch } = await import("/js/router.js");
  const times = {};
  for (let r = -1; r < runs; r++) {
    for (const [name, path] of screens) {
      history.replaceState(null, "", path);
      const t = performance.now();
      await dispatch(path);
      if (r >= 0) (times[name] ??= []).push(performance.now() - t);
    }
  }
  history.replaceState(null, "", "/");
  return times;
}

function screensFor(found) {
  const [prev] = monthKeys(2, LAST_MONTH);
  return [
    ["dashboard", "/"],
    ["month budget", `/budgets/${LAST_MONTH}`],
    ["transactions, first page", "/transactions"],
    ["transactions, month + account", `/transactions?month=${prev}&account_id=${found.checking}`],
    ["reports", "/reports"],
    ["one category's transactions", `/budget_categories/${found.categories[0]}`],
  ];
}

const memory = []; // the desktop program's resident memory after each session's screens, KiB

async function desktopSession(file, screens) {
  const { startDesktop } = await import("../../tests/support/desktop.js");
  const home = homeWithDatabase(file, "fern-bench-home-");
  const app = await startDesktop({ bin: BIN, home });
  try {
    await app.driver.manage().setTimeouts({ script: 30 * 60_000 });
    await app.waitFor(() => document.getElementById("app-nav") && !document.getElementById("main-content")?.textContent.includes("Loading…"), { timeout: 60000 });
    const times = await app.run(timeScreens, screens, RUNS);
    // The SQL connections (and their page caches) live in the program's own process.
    const status = readFileSync(`/proc/${app.appPid()}/status`, "utf8");
    const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(status)?.[1]);
    memory.push({ file, rss: kib("VmRSS"), peak: kib("VmHWM") });
    return times;
  } finally {
    await app.quit();
    rmSync(home, { recursive: true, force: true });
  }
}

// One browser profile on disk per file, as a user's browser keeps it; the file goes
// in through the store's own import, and each session opens it afresh.
function browserTarget() {
  const profiles = new Map();
  let serverP = null;
  let current = null;
  const server = async () => {
    const { startServer } = await import("../../tests/support/browser.js");
    serverP ??= startServer({
      routes: {
        "/__bench__/db": (_req, res) => {
          res.writeHead(200, { "Content-Type": "application/octet-stream", "Cache-Control": "no-store" });
          res.end(readFileSync(current));
        },
      },
    });
    return serverP;
  };
  const withContext = async (dir, fn) => {
    const { chromium } = await import("playwright-core");
    const { CHROMIUM_ARGS } = await import("../../tests/support/browser.js");
    const context = await chromium.launchPersistentContext(dir, { executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
    await context.addInitScript(() => {
      if (localStorage.getItem("qvx_token") === null) localStorage.setItem("qvx_token", "bench-token");
    });
    try {
      return await fn(await context.newPage());
    } finally {
      await context.close();
    }
  };
  return {
    async session(file, screens) {
      const srv = await server();
      const { openApp } = await import("../../tests/support/browser.js");
      if (!profiles.has(file)) {
        const dir = mkdtempSync(join(tmpdir(), "fern-bench-profile-"));
        current = file;
        await withContext(dir, async (page) => {
          await page.goto(srv.url("/__harness__/blank.html"));
          await page.evaluate(async () => {
            const { initDb, stageImport } = await import("/js/db.js");
            await initDb();
            await stageImport(await (await fetch("/__bench__/db")).arrayBuffer());
          });
        });
        profiles.set(file, dir);
      }
      return withContext(profiles.get(file), async (page) => {
        await openApp(page, srv.url, "/");
        return page.evaluate(`(${timeScreens})(...${JSON.stringify([screens, RUNS])})`);
      });
    },
    async close() {
      const { closeAll } = await import("../../tests/support/browser.js");
      await closeAll();
      for (const dir of profiles.values()) rmSync(dir, { recursive: true, force: true });
    },
  };
}

function table(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i]).length)));
  for (const r of rows) console.log(r.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join("  "));
}

async function screensBench(order) {
  const dir = mkdtempSync(join(tmpdir(), "fern-bench-screens-"));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  const files = [];
  for (const months of SIZES) {
    const file = join(dir, `history-${months}.db`);
    const found = buildHistory(file, { months, perMonth: PER_MONTH, lastMonth: LAST_MONTH, order });
    const screens = screensFor(found);
    const statements = await recordStatements(file, screens);
    files.push({ months, rows: months * PER_MONTH, file, screens, statements, floor: floorOf(file, statements) });
  }
  const size = (f) => `${(statSync(f.file).size / 2 ** 20).toFixed(1)} MiB`;
  console.log(`\n== rows in ${order} order`);
  console.log(`files: ${files.map((f) => `${f.rows.toLocaleString("en-US")} transactions over ${f.months} months (${size(f)})`).join(", ")}; load ${load()} on ${cpus().length} cores`);

  // times[target][months][screen] = [ms...]
  const times = {};
  const browser = TARGETS.includes("browser") ? browserTarget() : null;
  for (let s = 0; s < SESSIONS; s++) {
    // Alternate which file goes first, so a drift in load falls on both.
    const order = s % 2 ? [...files].reverse() : files;
    for (const target of TARGETS) {
      for (const f of order) {
        const got = target === "desktop" ? await desktopSession(f.file, f.screens) : await browser.session(f.file, f.screens);
        for (const [name, list] of Object.entries(got)) ((times[target] ??= {})[f.months] ??= {})[name] = [...(times[target][f.months][name] ?? []), ...list];
      }
    }
  }
  await browser?.close();

  const [small, large] = [files[0], files.at(-1)];
  const ms = (x) => (x == null ? "-" : x.toFixed(1));
  const rows = [["screen", "target", `${small.rows / 1000 | 0}k ms`, `${large.rows / 1000 | 0}k ms`, "ratio", "floor 10k", "floor 100k", "floor ratio", "100k / floor"]];
  for (const [name] of small.screens) {
    for (const target of TARGETS) {
      const a = median(times[target][small.months][name]);
      const b = median(times[target][large.months][name]);
      const fa = small.floor[name];
      const fb = large.floor[name];
      rows.push([name, target, ms(a), ms(b), (b / a).toFixed(2), ms(fa), ms(fb), (fb / fa).toFixed(2), (b / fb).toFixed(2)]);
    }
  }
  console.log(`\nmedians of ${RUNS * SESSIONS} runs per screen (${SESSIONS} sessions, interleaved); floor: the screen's statements one after another, SQLite ${files[0].floor.version}`);
  table(rows);
  console.log(`statements per screen: ${small.screens.map(([n]) => `${n} ${small.statements[n].length}`).join(", ")}`);
  const mib = (kib) => (kib / 1024).toFixed(0);
  for (const f of files) {
    const got = memory.filter((m) => m.file === f.file);
    if (got.length) console.log(`desktop program after the screens, ${f.months} months: resident ${median(got.map((m) => m.rss)) / 1024 | 0} MiB (median), peak ${mib(Math.max(...got.map((m) => m.peak)))} MiB`);
  }
  console.log(`load after: ${load()}`);
}

function otherBench(script, args = [], env = {}) {
  if (!existsSync(script)) return;
  console.log(`\n== ${dirname(script)}`);
  spawnSync(process.execPath, ["--import", "./tests/support/register.mjs", script, ...args], {
    stdio: "inherit",
    env: { ...process.env, FERN_PATH_BIN: BIN, ...env },
  });
}

for (const order of ORDERS) await screensBench(order);
if (opts.only !== "screens") {
  otherBench("bench/sync/run.mjs");
  otherBench("bench/startup/run.mjs");
  if (existsSync(join(dirname(BIN), "bench_local_server_serve"))) otherBench("bench/local_server/run.mjs");
  else console.log("\n(bench/local_server skipped: build the target bench_local_server_serve, see bench/README.md)");
}
process.exit(0);
