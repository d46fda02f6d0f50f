// A local process opens more idle connections to the loopback server than the
// app may hold descriptors: the app's SQL and file calls go on working, and the
// server answers again once it has dropped the burst.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { connect } from "node:net";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startDesktop } from "../../support/desktop.js";

const PORT = 47629;
const SOFT = 1024; // a desktop session's usual soft limit
const HARD = 1100; // below the burst, so only the server's own cap keeps descriptors free
const BURST = 1200;
const CAP = 128;

let app;
let dir;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "fern-burst-"));
  const bin = join(dir, "fern-path");
  const real = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
  writeFileSync(bin, `#!/bin/sh\nulimit -S -n ${SOFT}; ulimit -H -n ${HARD}; exec '${real}' "$@"\n`);
  chmodSync(bin, 0o755);
  app = await startDesktop({ bin });
  await app.goto("/robots.txt");
});
after(async () => {
  await app?.quit();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const answered = async () => {
  try {
    const r = await fetch(`http://127.0.0.1:${PORT}/js/db.js`, { signal: AbortSignal.timeout(3000) });
    return r.status === 200 && (await r.text()).length > 0;
  } catch {
    return false;
  }
};

const eventually = async (check, what, timeout = 40000) => {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(100);
  }
  assert.fail(`timed out waiting until ${what}`);
};

// Opens one connection that sends nothing; resolves once it is connected (or refused).
const idle = (closed) =>
  new Promise((done) => {
    const s = connect(PORT, "127.0.0.1");
    s.on("connect", () => done(s));
    s.on("error", () => {});
    s.on("close", () => {
      closed.count++;
      done(s);
    });
  });

const sqlAndFiles = () =>
  app.attempt(async (n) => {
    const m = await import("/js/vendor/shell-bindings.js");
    const db = await m.SqlDatabase.load(`sqlite:burst-${n}.db`);
    await db.execute("CREATE TABLE IF NOT EXISTS t (v TEXT)");
    await db.execute("INSERT INTO t (v) VALUES (?)", ["during the burst"]);
    const rows = await db.select("SELECT v FROM t");
    await m.mkdir(await m.appDataDir(), { recursive: true });
    const file = await m.join(await m.appDataDir(), `burst-${n}.txt`);
    await m.writeFile(file, new TextEncoder().encode("kept"));
    const text = new TextDecoder().decode(await m.readFile(file));
    return { rows, text };
  }, Date.now());

test("the app takes the whole soft limit it may have", () => {
  const limits = readFileSync(`/proc/${app.appPid()}/limits`, "utf8");
  const line = limits.split("\n").find((l) => l.startsWith("Max open files"));
  assert.match(line, new RegExp(`^Max open files\\s+${HARD}\\s+${HARD}\\s`));
});

test("a burst of idle connections past the descriptor limit takes neither the program's files nor the server for good", async () => {
  await eventually(answered, "the loopback server answers");
  const closed = { count: 0 };
  const sockets = [];
  try {
    for (let i = 0; i < BURST; i += 100) sockets.push(...(await Promise.all(Array.from({ length: 100 }, () => idle(closed)))));
    const expected = { ok: true, value: { rows: [{ v: "during the burst" }], text: "kept" } };
    assert.deepEqual(await sqlAndFiles(), expected);
    // All but the cap are closed at once; the cap's worth are held until the header deadline.
    await eventually(() => closed.count >= BURST - CAP, `${BURST - CAP} connections were closed`, 20000);
    assert.ok(closed.count < BURST, "the held connections outlived the burst");
    assert.deepEqual(await sqlAndFiles(), expected);

    await eventually(() => closed.count === BURST, "the server dropped the whole burst");
    await eventually(answered, "the loopback server answers again");
    const afterwards = await sqlAndFiles();
    assert.equal(afterwards.ok, true, afterwards.error);
  } finally {
    for (const s of sockets) s.destroy();
  }
});

// One connection held the way a local process would hold a slot: resolves once it is in that state.
const HOST = `Host: 127.0.0.1:${PORT}\r\n`;
const holders = {
  "an answered HEAD, then idle": (s) =>
    new Promise((done) => {
      let got = "";
      s.on("data", (d) => {
        got += d;
        if (got.includes("\r\n\r\n")) done();
      });
      s.on("close", done);
      s.write(`HEAD /robots.txt HTTP/1.1\r\n${HOST}\r\n`);
    }),
  "a large body, one byte of it": (s) => new Promise((done) => s.write(`POST /js/db.js HTTP/1.1\r\n${HOST}Content-Length: 1000000000\r\n\r\nx`, done)),
  "half a head": (s) => new Promise((done) => s.write(`GET /index.html HTTP/1.1\r\n${HOST}`, done)),
};

// A GET on a new connection; what came back before the connection closed or the time ran out.
const freshGet = (path, timeout) =>
  new Promise((done) => {
    let got = "";
    const s = connect(PORT, "127.0.0.1");
    const timer = setTimeout(() => s.destroy(), timeout);
    s.on("connect", () => s.write(`GET ${path} HTTP/1.1\r\n${HOST}Connection: close\r\n\r\n`));
    s.on("data", (d) => (got += d));
    s.on("error", () => {});
    s.on("close", () => {
      clearTimeout(timer);
      done(got);
    });
  });

test("connections held past the cap, however they are held, leave a fresh request answered within seconds", async () => {
  await eventually(answered, "the loopback server answers");
  for (const [way, count] of [["an answered HEAD, then idle", CAP + 12], ["a large body, one byte of it", CAP + 12], ["half a head", 300]]) {
    const closed = { count: 0 };
    const sockets = [];
    try {
      for (let i = 0; i < count; i++) {
        const s = await idle(closed);
        sockets.push(s);
        if (!s.destroyed) await holders[way](s);
      }
      // On a connection of its own, well inside every deadline of a held one:
      // only making room for the newcomer answers it.
      const answer = await freshGet("/plaid_link_window.html", 4000);
      assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/, way);
      assert.match(answer, /Connect a Bank/, way);
    } finally {
      for (const s of sockets) s.destroy();
    }
  }
});
