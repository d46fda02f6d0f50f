// What one call may cost the real program: message size, answer size, and an
// exit while a statement is stuck inside one long function call.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { startDesktop } from "../../support/desktop.js";

const QUIET = "/robots.txt"; // a built-in file that runs no app code
const DB = "sqlite:limits.db";
const MiB = 1024 * 1024;

// Peak and current resident memory of the app's own process, in bytes.
const memory = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(status)[1]) * 1024;
  return { peak: kib("VmHWM"), now: kib("VmRSS") };
};

let app;
before(async () => {
  app = await startDesktop();
  await app.goto(QUIET);
  await app.run((db) => window.__FERN_BRIDGE__.invoke("plugin:sql|load", { db }), DB);
});
after(() => app?.quit());

describe("bounds of one call on the desktop", () => {
  test("a message past the bound is refused with a clear error, by the page script and by the shell", async () => {
    const r = await app.run(async (db) => {
      const big = "x".repeat(4 * 1024 * 1024);
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      const viaBridge = await settle(window.__FERN_BRIDGE__.invoke("plugin:sql|select", { db, query: "SELECT 1", values: [big] }));
      const bytes = await settle(window.__FERN_BRIDGE__.invoke("plugin:fs|write_file", new Uint8Array(256 * 1024 * 1024 + 1)));
      // Straight to the channel, past the page script's own check.
      const direct = await window.webkit.messageHandlers.fern.postMessage({ token: "", cmd: "plugin:sql|select", headers: {}, args: JSON.stringify({ db, query: "SELECT 1", values: [big] }) });
      const fits = await settle(window.__FERN_BRIDGE__.invoke("plugin:sql|select", { db, query: "SELECT length(?) AS n", values: ["y".repeat(512 * 1024)] }));
      // Header values count with the arguments: small arguments, one header past the bound.
      const header = await settle(window.__FERN_BRIDGE__.invoke("plugin:sql|select", { db, query: "SELECT 1 AS one" }, { headers: { path: big } }));
      const headerDirect = await window.webkit.messageHandlers.fern.postMessage({ token: "", cmd: "plugin:sql|select", headers: { path: big }, args: JSON.stringify({ db, query: "SELECT 1 AS one" }) });
      return { viaBridge, bytes, direct, fits, header, headerDirect };
    }, DB);
    assert.deepEqual(r, {
      viaBridge: { error: "the arguments of plugin:sql|select are larger than 4 MiB" },
      bytes: { error: "the data sent to plugin:fs|write_file is larger than 256 MiB" },
      direct: { k: "error", v: "the arguments of plugin:sql|select are larger than 4 MiB" },
      fits: { ok: [{ n: 512 * 1024 }] },
      header: { error: "the arguments of plugin:sql|select are larger than 4 MiB" },
      headerDirect: { k: "error", v: "the arguments of plugin:sql|select are larger than 4 MiB" },
    });
  });

  test("a huge blob or an answer past its budget is refused and the app's memory stays bounded", async () => {
    const pid = app.appPid();
    const before = memory(pid);
    const r = await app.run(async (db) => {
      const q = (query, values) => window.__FERN_BRIDGE__.invoke("plugin:sql|select", { db, query, values }).then(() => "answered", (e) => e);
      const half = "x".repeat(300 * 1024);
      return {
        one: await q("SELECT ? || ? AS b", [half, half]),
        many: await q("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40) SELECT CAST(? AS BLOB) AS b FROM c", ["\0".repeat(500000)]),
      };
    }, DB);
    assert.deepEqual(r, {
      one: "error returned from database: (code: 18) string or blob too big (one value may hold at most 512 KiB)",
      many: "error returned from database: (code: 18) the statement's answer passed 128 MiB and was stopped; ask for fewer rows or smaller values",
    });
    // The budget's 128 MiB of answer at most, plus room for the allocator; before
    // the bound one such call took the app from 158 MB to 1.3 GB.
    const after = memory(pid);
    assert.ok(after.peak - before.peak < 256 * MiB, `peak grew by ${(after.peak - before.peak) / MiB} MiB`);
  });

  test("the exit ends within its grace while a statement is inside one long function call", async () => {
    // Twenty of the slowest calls a page may make (a LIKE pattern and a value at
    // their longest), in one row: long work between two looks at the clock.
    const calls = Array.from({ length: 20 }, () => "(?1 LIKE ?2)").join(" + ");
    const values = ["a".repeat(512 * 1024), `%${"a".repeat(998)}b`];
    await app.run((db, sql, v) => {
      window.__stuck = window.__FERN_BRIDGE__.invoke("plugin:sql|select", { db, query: sql, values: v }).catch(String);
    }, DB, `SELECT ${calls} AS i`, values);
    app.run(() => window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: "main" })).catch(() => {});
    assert.equal(await app.appExit(10000), 0);
  });
});
