// Loopback asset server throughput (the server of the program, on the built-in
// files, alone on a free port) beside nginx with one worker on the same files,
// both loaded by wrk with the same threads and connections, and the round trip
// of a one-row select through the page bridge of the real program under Xvfb.
// Prints figures and ratios; never fails on a figure.
//
//   cmake --build build --target fern-path bench_local_server_serve
//   node bench/local_server/run.mjs [seconds per file] [connections] [selects]
//
// wrk and nginx are Debian packages: when missing they are installed here
// (apt-get, as root), never by the test suite.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir, loadavg, cpus } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startDesktop } from "../../tests/support/desktop.js";

const seconds = Number(process.argv[2] ?? 5);
const connections = Number(process.argv[3] ?? 8);
const selects = Number(process.argv[4] ?? 500);
const threads = Math.min(2, connections);
const appBin = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
const serveBin = process.env.FERN_BENCH_SERVE ?? join(dirname(appBin), "bench_local_server_serve");
const publicRoot = fileURLToPath(new URL("../../client/public/", import.meta.url));
const PATHS = ["/robots.txt", "/js/db.js", "/sqlite/sqlite3.wasm"];

const has = (cmd) => spawnSync("sh", ["-c", `command -v ${cmd}`], { stdio: "ignore" }).status === 0;
const NGINX = ["/usr/sbin/nginx", "nginx"].find((c) => c.startsWith("/") ? spawnSync(c, ["-v"], { stdio: "ignore" }).status === 0 : has(c));
if (!has("wrk") || !NGINX) {
  console.log("installing wrk and nginx (Debian packages) for the comparison…");
  const r = spawnSync("apt-get", ["install", "-y", "--no-install-recommends", "wrk", "nginx-light"], {
    stdio: "inherit",
    env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" },
  });
  if (r.status !== 0) {
    console.error("could not install wrk and nginx-light; install them and run again");
    process.exit(1);
  }
}

async function freePort() {
  const s = createServer();
  await new Promise((ok) => s.listen(0, "127.0.0.1", ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

// wrk's requests per second for one path, with optional extra headers.
function wrk(port, path, headers = []) {
  const args = [`-t${threads}`, `-c${connections}`, `-d${seconds}s`, "--latency"];
  for (const h of headers) args.push("-H", h);
  args.push(`http://127.0.0.1:${port}${path}`);
  const out = execFileSync("wrk", args, { encoding: "utf8" });
  const rate = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? NaN);
  const errors = /Non-2xx or 3xx responses: (\d+)/.exec(out)?.[1];
  const socketErrors = /Socket errors: (.*)/.exec(out)?.[1];
  return { rate, errors: errors ? Number(errors) : 0, socketErrors };
}

async function startOurs() {
  const server = spawn(serveBin, [], { stdio: ["ignore", "pipe", "inherit"] });
  server.on("error", (err) => {
    console.error(`cannot start ${serveBin} (build the bench_local_server_serve target): ${err.message}`);
    process.exit(1);
  });
  const [first] = await once(server.stdout, "data");
  return { port: Number(String(first).trim()), stop: () => server.kill() };
}

async function startNginx() {
  const dir = mkdtempSync(join(tmpdir(), "fern-bench-nginx-"));
  const port = await freePort();
  const conf = join(dir, "nginx.conf");
  writeFileSync(conf, `
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${publicRoot};
  }
}
`);
  const nginx = spawn(NGINX, ["-c", conf, "-p", dir], { stdio: ["ignore", "ignore", "inherit"] });
  for (let i = 0; i < 100; i++) {
    const r = spawnSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", `http://127.0.0.1:${port}/robots.txt`], { encoding: "utf8" });
    if (r.stdout === "200") break;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  return {
    port,
    stop: () => {
      nginx.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const load = () => loadavg().map((l) => l.toFixed(1)).join(" ");
console.log(`machine: ${cpus().length} cores, load average ${load()} (1/5/15 min)`);
console.log(`wrk: ${threads} threads, ${connections} keep-alive connections, ${seconds} s per file; nginx: 1 worker, same files`);

const ours = await startOurs();
const nginx = await startNginx();
try {
  console.log(`  ${"path".padEnd(22)} ${"ours".padStart(9)} ${"ours (br)".padStart(10)} ${"nginx".padStart(9)}  ratio  ratio (br)`);
  for (const path of PATHS) {
    // Interleaved, so a change of the machine's load hits both alike.
    const a = wrk(ours.port, path);
    const n = wrk(nginx.port, path);
    const b = wrk(ours.port, path, ["Accept-Encoding: br"]);
    const note = [a, n, b].some((r) => r.errors || r.socketErrors) ? "  (errors seen)" : "";
    console.log(
      `  ${path.padEnd(22)} ${a.rate.toFixed(0).padStart(9)} ${b.rate.toFixed(0).padStart(10)} ${n.rate.toFixed(0).padStart(9)}` +
        `  ${(a.rate / n.rate).toFixed(2).padStart(5)}  ${(b.rate / n.rate).toFixed(2).padStart(10)}${note}`,
    );
  }
  console.log(`  (req/s; load average now ${load()})`);
} finally {
  ours.stop();
  nginx.stop();
}

if (selects > 0) {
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
}
