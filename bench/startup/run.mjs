// Start to a drawn dashboard on ten years of history, beside a plain web-view
// window loading an empty page. Both run under the same harness (the real binary
// under Xvfb through WebKitWebDriver), a fresh process each run, interleaved;
// both are timed from a stamp written just before exec to the page's own
// "fern:drawn" mark (performance.timeOrigin + the mark's time).
//
//   FERN_PATH_BIN=build/fern-path node --import ./tests/support/register.mjs bench/startup/run.mjs [runs] [--before BIN]
//
// `runs` (default 9) timed starts of each, after one start of each that is not
// counted. The plain window is `bench_startup_plain_window`, built beside the binary.
// `--marks` also lists every performance mark of the app's page (ms after exec).
// `--before` adds another build of the program (a copy of an earlier binary: the
// front end is built in) to the same interleaved rounds, on its own copy of the file.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { parseArgs } from "node:util";
import { buildHistory } from "../screens/seed.mjs";
import { PER_MONTH, homeWithDatabase, load, median } from "../screens/common.mjs";
import { startDesktop } from "../../tests/support/desktop.js";

const { values: opts, positionals } = parseArgs({
  options: { before: { type: "string" }, marks: { type: "boolean" } },
  allowPositionals: true,
});
const RUNS = Number(positionals[0] ?? 9);
const BEFORE = opts.before ? resolve(opts.before) : null;
const MONTHS = 120;
const BIN = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
const PLAIN = join(dirname(BIN), "bench_startup_plain_window");

// The app's timeline, in order: [label, how to read it from the page's figures].
const APP_PHASES = [
  ["process and web view up", (p) => p.origin],
  ["page answered", (p) => p.origin + p.responseEnd],
  ["modules loaded, boot starts", (p) => p.origin + p.marks["fern:boot"]],
  ["store open", (p) => p.origin + p.marks["fern:store-open"]],
  ["migrated", (p) => p.origin + p.marks["fern:migrated"]],
  ["sign-in gate passed", (p) => p.origin + p.marks["fern:signed-in"]],
  ["first screen in place", (p) => p.origin + p.marks["fern:first-screen"]],
  ["drawn", (p) => p.origin + p.marks["fern:drawn"]],
];
const PLAIN_PHASES = [APP_PHASES[0], APP_PHASES[1], APP_PHASES.at(-1)];


// Runs in the page once it is drawn: its timeline relative to the page's origin.
function pageTimeline() {
  const nav = performance.getEntriesByType("navigation")[0];
  const marks = {};
  for (const m of performance.getEntriesByType("mark")) marks[m.name] ??= m.startTime;
  return {
    timeOrigin: performance.timeOrigin,
    responseEnd: nav ? nav.responseEnd : null,
    marks,
  };
}

// A start script that writes the time (ms since the epoch) just before exec.
function stampedLauncher(dir) {
  const launcher = join(dir, "stamped-exec");
  writeFileSync(launcher, '#!/bin/sh\ndate +%s%N > "$FERN_BENCH_STAMP"\nexec "$FERN_BENCH_TARGET" "$@"\n');
  chmodSync(launcher, 0o755);
  return launcher;
}

async function startOnce({ launcher, target, home, stamp }) {
  rmSync(stamp, { force: true });
  const app = await startDesktop({ bin: launcher, home, env: { FERN_BENCH_STAMP: stamp, FERN_BENCH_TARGET: target } });
  try {
    await app.waitFor(() => performance.getEntriesByName("fern:drawn").length > 0, { timeout: 120000, interval: 50 });
    const page = await app.run(pageTimeline);
    const started = Number(readFileSync(stamp, "utf8").trim()) / 1e6;
    // Every figure as ms after the stamp.
    return { ...page, origin: page.timeOrigin - started };
  } finally {
    await app.quit();
  }
}

function report(name, phases, list) {
  console.log(`\n${name} (ms after exec, medians of ${list.length}; step: median of each run's own step)`);
  let prev = null;
  const rows = [];
  for (const [label, at] of phases) {
    const times = list.map(at);
    const steps = prev ? list.map((p) => at(p) - prev(p)) : times;
    rows.push([label, median(times).toFixed(0), median(steps).toFixed(0)]);
    prev = at;
  }
  const w = Math.max(...rows.map((r) => r[0].length));
  console.log(`${"".padEnd(w)}  ${"at".padStart(6)}  ${"step".padStart(6)}`);
  for (const [l, a, s] of rows) console.log(`${l.padEnd(w)}  ${a.padStart(6)}  ${s.padStart(6)}`);
}

if (!existsSync(PLAIN)) {
  console.log(`(bench/startup skipped: build the target bench_startup_plain_window beside ${BIN})`);
  process.exit(0);
}

const dir = mkdtempSync(join(tmpdir(), "fern-bench-startup-"));
process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
const file = join(dir, "history.db");
const lastMonth = new Date().toISOString().slice(0, 7);
buildHistory(file, { months: MONTHS, perMonth: PER_MONTH, lastMonth });

// One home each for the whole run, as a user's: the first start of each (not
// counted) makes the web engine's folders, later ones find them.
const homes = [];
process.on("exit", () => {
  for (const h of homes) rmSync(h, { recursive: true, force: true });
});
function appHome() {
  const home = homeWithDatabase(file, "fern-bench-startup-app-");
  homes.push(home);
  return home;
}
const plainHome = mkdtempSync(join(tmpdir(), "fern-bench-startup-plain-"));
homes.push(plainHome);

const launcher = stampedLauncher(dir);
const stamp = join(dir, "stamp");
const kinds = {
  app: { launcher, target: BIN, home: appHome(), stamp },
  plain: { launcher, target: PLAIN, home: plainHome, stamp },
};
if (BEFORE) kinds.before = { launcher, target: BEFORE, home: appHome(), stamp };
const names = Object.keys(kinds);
console.log(`start-up: ${(MONTHS * PER_MONTH).toLocaleString("en-US")} transactions, ${RUNS} runs of each after one not counted; load ${load()} on ${cpus().length} cores`);

const got = Object.fromEntries(names.map((k) => [k, []]));
for (let r = -1; r < RUNS; r++) {
  // Rotate which goes first, so a drift in load falls on all.
  const order = names.map((_, i) => names[(i + r + 1) % names.length]);
  for (const kind of order) {
    const t = await startOnce(kinds[kind]);
    if (r >= 0) got[kind].push(t);
  }
}

const drawn = (p) => p.origin + p.marks["fern:drawn"];
// The page's own part: from the web view's navigation to drawn. What comes before
// it (the process, the toolkit, the web engine) is the same code in both and
// swings most from run to run.
const page = (p) => p.marks["fern:drawn"];
const against = (kind, label) => {
  const line = (name, at) => {
    const a = median(got[kind].map(at));
    const b = median(got.plain.map(at));
    const pairs = got[kind].map((p, i) => at(p) - at(got.plain[i]));
    return `${name} ${a.toFixed(0)} ms against ${b.toFixed(0)}, difference ${(a - b).toFixed(0)} ms (rounds' own: ${median(pairs).toFixed(0)}), ratio ${(a / b).toFixed(2)}`;
  };
  console.log(`${label}: ${line("drawn", drawn)}\n${"".padEnd(label.length)}  ${line("page part", page)}`);
};
report(`fern-path (${BIN}) on the 100k file`, APP_PHASES, got.app);
if (BEFORE) report(`before (${BEFORE})`, APP_PHASES, got.before);
report("plain window, empty page", PLAIN_PHASES, got.plain);
if (opts.marks) {
  console.log("\nevery mark of the app's page (ms after exec, medians)");
  const names = [...new Set(got.app.flatMap((p) => Object.keys(p.marks)))];
  const at = (n) => median(got.app.filter((p) => n in p.marks).map((p) => p.origin + p.marks[n]));
  for (const n of names.sort((x, y) => at(x) - at(y))) console.log(`${at(n).toFixed(0).padStart(6)}  ${n}`);
}
console.log("");
against("app", "fern-path");
if (BEFORE) against("before", "before");
console.log(`load after: ${load()}`);
process.exit(0);
