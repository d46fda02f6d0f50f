// What another account could learn of a bank link: a page served on the app's
// loopback port by a process of its own, and a search of process arguments and
// environments for the user's banks, decoded the ways a URL may carry them.
import { spawn } from "node:child_process";

const NOBODY = 65534;

// The other account's server: every path answers a page that shows what the
// tab's storage holds on this origin, and the uid of the process that served it.
const IMPOSTOR = `
const http = require("node:http");
const [port] = process.argv.slice(1).map(Number);
const page = \`<!doctype html><meta charset="utf-8"><title>look-alike</title><pre id="found"></pre>
<script>
(async () => {
  const all = (s) => Object.fromEntries(Object.keys(s).map((k) => [k, s.getItem(k)]));
  const storage = { local: all(localStorage), session: all(sessionStorage), cookies: document.cookie,
    databases: (await indexedDB.databases?.()) ?? [], caches: await caches.keys().catch(() => []) };
  document.getElementById("found").textContent = JSON.stringify({ pageOf: \${process.getuid()}, storage });
})();
</script>\`;
const server = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end(page);
});
const attempt = () => server.listen(port, "127.0.0.1");
server.on("error", (e) => (e.code === "EADDRINUSE" ? setTimeout(attempt, 50) : process.exit(3)));
server.on("listening", () => process.stdout.write("listening\\n"));
attempt();
`;

/**
 * Holds 127.0.0.1:port in a process of another account (`nobody` when the
 * tests run as root, else this user's): waits until it listens, through the
 * freed port's last moments. `{ uid, close }`.
 */
export function holdPort(port) {
  const uid = process.getuid?.() === 0 ? NOBODY : process.getuid();
  const child = spawn(process.execPath, ["-e", IMPOSTOR, String(port)], {
    cwd: "/",
    stdio: ["ignore", "pipe", "inherit"],
    ...(uid === NOBODY ? { uid: NOBODY, gid: NOBODY } : {}),
  });
  const close = () =>
    new Promise((ok) => {
      if (child.exitCode !== null || child.signalCode !== null) return ok();
      child.once("exit", () => ok());
      child.kill("SIGKILL");
    });
  // It says so once it listens, or ends; the test's own limit covers a hang.
  return new Promise((ok, fail) => {
    child.once("exit", (code) => fail(new Error(`the port holder ended with ${code}`)));
    child.stdout.on("data", (d) => {
      if (!String(d).includes("listening")) return;
      ok({ uid, close });
    });
  });
}

// The text and every form a URL or a deep link could hide it in: percent-
// decoded, and each run of base64 or base64url characters decoded as UTF-8.
function readings(text) {
  const out = [text];
  try {
    out.push(decodeURIComponent(text));
  } catch {
    out.push(text.replace(/%([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))));
  }
  for (const t of [...out]) {
    for (const [run] of t.matchAll(/[A-Za-z0-9+/_-]{12,}={0,2}/g)) {
      out.push(Buffer.from(run.replace(/-/g, "+").replace(/_/g, "/"), "base64").toString("utf8"));
    }
  }
  return out;
}

// The development service's demo accounts (tools/dev-service): their names,
// masks and balances; masks and figures only where no letter or digit adjoins.
const NAMES = ["Everyday Checking", "High Yield Savings", "Savings"];
const FIGURES = ["0000", "1111", "1523.4", "1498.4", "8200"];

/** What of the user's banks (and of the item id `item`) the texts hold, as [needle, text] pairs. */
export function leaksIn(texts, { item }) {
  const found = [];
  for (const text of texts) {
    for (const reading of readings(text)) {
      for (const name of [...NAMES, item]) if (name && reading.includes(name)) found.push([name, text]);
      for (const figure of FIGURES) {
        const escaped = figure.replace(/\./g, "\\.");
        if (new RegExp(`(?<![0-9A-Za-z.])${escaped}(?![0-9A-Za-z])`).test(reading)) found.push([figure, text]);
      }
    }
  }
  return found;
}
