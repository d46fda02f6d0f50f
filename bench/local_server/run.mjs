// Loopback asset server throughput (the server of the program, on the built-in
// files, alone on a free port) and the round trip of a one-row select through
// the page bridge of the real program under Xvfb. Prints figures; never fails.
//
//   cmake --build build --target bench_local_server_serve
//   node bench/local_server/run.mjs [seconds per file] [connections] [selects]
import { spawn } from "node:child_process";
import http from "node:http";
import { once } from "node:events";
import { dirname, join, resolve } from "node:path";
import { startDesktop } from "../../tests/support/desktop.js";

const seconds = Number(process.argv[2] ?? 5);
const connections = Number(process.argv[3] ?? 8);
const selects = Number(process.argv[4] ?? 500);
const appBin = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
const serveBin = process.env.FERN_BENCH_SERVE ?? join(dirname(appBin), "bench_local_server_serve");
let PORT = 0;

// Keep-alive connections, each asking again as soon as its answer is in.
async function load(path) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
  const end = Date.now() + seconds * 1000;
  let requests = 0;
  let bytes = 0;
  let failures = 0;
  const one = () =>
    new Promise((resolve) => {
      const req = http.get({ host: "127.0.0.1", port: PORT, path, agent }, (res) => {
        res.on("data", (chunk) => (bytes += chunk.length));
        res.on("end", () => {
          if (res.statusCode === 200) requests++;
          else failures++;
          resolve();
        });
      });
      req.on("error", () => {
        failures++;
        resolve();
      });
    });
  const started = Date.now();
  await Promise.all(
    Array.from({ length: connections }, async () => {
      while (Date.now() < end) await one();
    }),
  );
  const elapsed = (Date.now() - started) / 1000;
  agent.destroy();
  return { requests, failures, perSecond: requests / elapsed, mbPerSecond: bytes / elapsed / 1e6 };
}

const server = spawn(serveBin, [], { stdio: ["ignore", "pipe", "inherit"] });
server.on("error", (err) => {
  console.error(`cannot start ${serveBin} (build the bench_local_server_serve target): ${err.message}`);
  process.exit(1);
});
const [first] = await once(server.stdout, "data");
PORT = Number(String(first).trim());
try {
  console.log(`loopback server on port ${PORT}, ${connections} keep-alive connections, ${seconds} s per file`);
  for (const path of ["/robots.txt", "/js/db.js", "/sqlite/sqlite3.wasm"]) {
    const r = await load(path);
    console.log(
      `  ${path.padEnd(22)} ${r.perSecond.toFixed(0).padStart(7)} req/s  ${r.mbPerSecond.toFixed(1).padStart(7)} MB/s` +
        (r.failures ? `  (${r.failures} failed)` : ""),
    );
  }
} finally {
  server.kill();
}

const app = await startDesktop({ bin: appBin });
try {
  await app.goto("/robots.txt");
  const t = await app.run(async (n) => {
    const { SqlDatabase } = await import("/js/vendor/shell-bindings.js");
    const db = await SqlDatabase.load("sqlite:fern-path.db");
    for (let i = 0; i < 50; i++) await db.select("SELECT 1 AS one, 'x' AS name");
    const times = [];
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      await db.select("SELECT 1 AS one, 'x' AS name");
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    return { median: at(0.5), p90: at(0.9), p99: at(0.99) };
  }, selects);
  console.log(
    `one-row select through the bridge, ${selects} awaited one at a time: ` +
      `median ${t.median.toFixed(3)} ms, p90 ${t.p90.toFixed(3)} ms, p99 ${t.p99.toFixed(3)} ms`,
  );
} finally {
  await app.quit();
}
