// The desktop token store over the stand-in bridge's real files, with two
// module instances standing for two windows.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { installFakeBridge } from "../../support/fake_bridge.js";
import { startDevService } from "../../../tools/dev-service/service.js";

const bridge = installFakeBridge();
let windowCount = 0;
// A fresh copy of the module, as a newly loaded window has.
const openWindow = () => import(`/js/auth_store_desktop.js?window=${++windowCount}`);

const authFile = () => join(bridge.dataDir, "auth.json");
const fileText = () => readFileSync(authFile(), "utf8");
const mode = () => statSync(authFile()).mode & 0o777;

let warnings = [];
const realWarn = console.warn;
beforeEach(() => {
  bridge.reset();
  warnings = [];
  console.warn = (...args) => warnings.push(args.join(" "));
});
afterEach(() => {
  console.warn = realWarn;
});

describe("desktop token store", () => {
  test("a first start reads nothing and writes nothing until the first setItem", async () => {
    const store = await openWindow();
    await store.hydrate();
    assert.equal(store.getItem("qvx_token"), null);
    assert.equal(existsSync(bridge.dataDir), false);
    assert.deepEqual(warnings, []);
    assert.ok(!bridge.calls.some((c) => c.cmd === "plugin:fs|write_file"));
  });

  test("writes land in order, compact, 0600, through a temporary file that does not stay", async () => {
    const store = await openWindow();
    await store.hydrate();
    store.setItem("qvx_token", "t1");
    await store.authStoreDesktop.setItem("qvx_refresh_token", "r1");
    assert.equal(fileText(), '{"qvx_token":"t1","qvx_refresh_token":"r1"}');
    assert.equal(mode(), 0o600);
    assert.deepEqual(readdirSync(bridge.dataDir), ["auth.json"]);

    // An older file with looser bits is replaced by a 0600 one on the next write.
    chmodSync(authFile(), 0o644);
    await store.setItem("qvx_token", "");
    assert.equal(mode(), 0o600);
    assert.equal(fileText(), '{"qvx_token":"","qvx_refresh_token":"r1"}');
    assert.equal(store.getItem("qvx_token"), "", "a cleared key reads as the empty string");
  });

  test("unreadable files start empty with a warning", async () => {
    const cases = [
      ["not JSON", "{nope", true],
      ["a JSON array", "[1,2]", true],
      ["JSON null", "null", true],
      ["an empty file", "", false],
    ];
    for (const [name, text, warns] of cases) {
      bridge.reset();
      warnings = [];
      mkdirSync(bridge.dataDir, { recursive: true });
      writeFileSync(authFile(), text);
      const store = await openWindow();
      await store.hydrate();
      assert.equal(store.getItem("qvx_token"), null, name);
      assert.equal(warnings.length, warns ? 1 : 0, name);
      if (warns) assert.match(warnings[0], /^\[auth_store_desktop\] failed to hydrate auth\.json, starting empty:/);
    }
  });

  test("an entry under the file's name that is no regular file is set aside itself, and the next write makes a file", async () => {
    const outside = () => join(bridge.root, "theirs.json");
    // [what, how it gets there]
    const cases = [
      ["a fifo", () => spawnSync("mkfifo", [authFile()])],
      ["a link out of the folder", () => symlinkSync(outside(), authFile())],
      ["a dangling link", () => symlinkSync(join(bridge.root, "gone.json"), authFile())],
    ];
    for (const [what, place] of cases) {
      bridge.reset();
      warnings = [];
      mkdirSync(bridge.dataDir, { recursive: true });
      writeFileSync(outside(), '{"qvx_token":"theirs"}');
      place();
      const store = await openWindow();
      await store.hydrate();
      assert.equal(store.getItem("qvx_token"), null, what);
      assert.match(warnings.join("\n"), /not a regular file and was set aside at .*auth\.json\.refused/, what);
      await store.setItem("qvx_token", "mine");
      assert.equal(lstatSync(authFile()).isFile(), true, what);
      assert.equal(fileText(), '{"qvx_token":"mine"}', what);
      assert.equal(readFileSync(outside(), "utf8"), '{"qvx_token":"theirs"}', what);
    }
  });

  test("getItem before hydrate warns and answers from the cache", async () => {
    const store = await openWindow();
    assert.equal(store.getItem("qvx_token"), null);
    assert.deepEqual(warnings, ["[auth_store_desktop] getItem called before hydrate() resolved"]);
  });

  test("a failed write warns, keeps the page's value, and the next write stores everything", async () => {
    const store = await openWindow();
    await store.hydrate();
    bridge.failNext("plugin:fs|write_file", "failed to write bytes to file at path: x with error: disk full");
    const first = store.setItem("qvx_token", "t1");
    assert.equal(store.getItem("qvx_token"), "t1");
    await first; // resolves, never rejects
    assert.equal(existsSync(authFile()), false);
    assert.match(warnings[0], /^\[auth_store_desktop\] failed to persist auth\.json: failed to write bytes/);

    bridge.failNext("plugin:fs|rename", "failed to rename");
    await store.setItem("qvx_refresh_token", "r1");
    assert.deepEqual(readdirSync(bridge.dataDir), [], "the temporary file is removed after a failed rename");

    await store.setItem("qvx_keypair", "k");
    assert.equal(fileText(), '{"qvx_token":"t1","qvx_refresh_token":"r1","qvx_keypair":"k"}');
  });

  test("a failed write is told to the page until a write succeeds again", async () => {
    const store = await openWindow();
    await store.hydrate();
    const told = [];
    store.onWriteProblem((reason) => told.push(reason));
    assert.equal(store.writeProblem(), null);
    assert.equal(await store.setItem("qvx_token", "t0"), null, "a write that lands answers null");

    // [the failing command, its text]: each answer names the reason.
    const failures = [
      ["plugin:fs|write_file", "failed to write bytes to file at path: x with error: Permission denied"],
      ["plugin:fs|rename", "failed to rename old path: a to new path: b with error: Read-only file system"],
      ["plugin:path|resolve_directory", "no data directory"],
    ];
    for (const [cmd, text] of failures) {
      bridge.failNext(cmd, text);
      assert.equal(await store.setItem("qvx_refresh_token", "r-new"), text, cmd);
      assert.equal(store.writeProblem(), text, cmd);
      assert.equal(await store.whenWritten(), text, cmd);
      assert.equal(JSON.parse(fileText()).qvx_refresh_token, undefined, cmd);
    }
    assert.deepEqual(told, failures.map(([, text]) => text));

    assert.equal(await store.setItem("qvx_token", "t1"), null);
    assert.equal(store.writeProblem(), null);
    assert.equal(told.at(-1), null);
    assert.deepEqual(JSON.parse(fileText()), { qvx_token: "t1", qvx_refresh_token: "r-new" });
  });
});

// The development service of the two blocks below that refresh tokens.
let service;
before(async () => {
  service = await startDevService();
});
after(() => service.close());

describe("two windows over one auth.json", () => {
  test("a write merges instead of overwriting the other window's rotated pair", async () => {
    const [main, link] = [await openWindow(), await openWindow()];
    await main.setItem("qvx_token", "t1");
    await main.setItem("qvx_refresh_token", "r1");
    await Promise.all([main.hydrate(), link.hydrate()]);

    await link.setItem("qvx_token", "t2");
    await link.setItem("qvx_refresh_token", "r2");
    await main.setItem("qvx_keypair", "pair"); // main never saw the rotation
    assert.deepEqual(JSON.parse(fileText()), { qvx_token: "t2", qvx_refresh_token: "r2", qvx_keypair: "pair" });
    assert.equal(main.getItem("qvx_refresh_token"), "r2", "the writing window learns the other's values");
    assert.equal(mode(), 0o600);
  });

  test("a window re-reads the file before spending a refresh token another window has exchanged", async () => {
    const { createAuth } = await import("/js/quorvane-client/src/auth.js");
    const user = service.createUser(`w${Date.now()}@example.com`, "correct horse");
    const pair = service.issueTokens(user, { ttlSeconds: -60 });
    const [main, link] = [await openWindow(), await openWindow()];
    await main.setItem("qvx_token", pair.token);
    await main.setItem("qvx_refresh_token", pair.refresh_token);
    await Promise.all([main.hydrate(), link.hydrate()]);
    service.reset();

    const rotated = await createAuth(service.url, link.authStoreDesktop).refresh();
    assert.ok(rotated);
    await link.setItem("qvx_keypair", ""); // the rotation has reached the file once this write is done

    // The main window still holds the spent token in its cache, but does not spend it.
    const again = await createAuth(service.url, main.authStoreDesktop).refresh();
    assert.ok(again, "refresh succeeded");
    assert.deepEqual(service.requests.map((r) => r.body.refresh_token), [pair.refresh_token, rotated.refresh_token]);
    await main.setItem("qvx_keypair", "");
    assert.equal(JSON.parse(fileText()).qvx_refresh_token, again.refresh_token);
  });
});

describe("a start after the program was killed", () => {
  // The refresh spends the stored refresh token: from its answer on, only the
  // new pair signs the user in, wherever the kill falls.
  test("a kill after any file operation of a token refresh leaves the next start signed in", async () => {
    const [{ createAuth }, { isTokenValid }] = await Promise.all([
      import("/js/quorvane-client/src/auth.js"),
      import("/js/jwt_claims.js"),
    ]);
    const user = service.createUser(`k${Date.now()}@example.com`, "correct horse");
    const spentAt = [];
    for (let kill = 0; ; kill++) {
      bridge.reset();
      const pair = service.issueTokens(user, { ttlSeconds: -60 });
      mkdirSync(bridge.dataDir, { recursive: true, mode: 0o700 });
      writeFileSync(authFile(), JSON.stringify({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token }), { mode: 0o600 });
      service.reset();

      // The boot's restore: hydrate, then the refresh, which writes the new pair.
      const died = bridge.dieAfter(kill);
      const running = await openWindow();
      const restored = (async () => {
        await running.hydrate();
        await createAuth(service.url, running.authStoreDesktop).refresh();
        await running.whenWritten();
      })();
      const killed = await Promise.race([died.then(() => true), restored.then(() => false)]);
      if (killed && service.requests.length > 0) spentAt.push(kill);
      bridge.afterDeath();

      const next = await openWindow();
      await next.hydrate();
      let token = next.getItem("qvx_token");
      if (!isTokenValid(token)) token = (await createAuth(service.url, next.authStoreDesktop).refresh())?.token;
      assert.ok(isTokenValid(token), `killed after ${kill} file operations`);
      await next.whenWritten();
      assert.deepEqual(readdirSync(bridge.dataDir), ["auth.json"], `no copy of the pair left aside (kill ${kill})`);
      assert.equal(mode(), 0o600);
      if (!killed) break;
    }
    assert.ok(spentAt.length >= 3, `kills after the refresh was answered: ${spentAt}`);
  });
});

describe("desktop service client", () => {
  test("the base URL: a usable stored one, else the built-in one", async () => {
    const { resolveDesktopProxyBaseUrl } = await import("/js/proxy_client.js");
    const { DESKTOP_FALLBACK_PROXY_BASE_URL } = await import("/js/service_config.js");
    // The build setting: https, or the local development service on loopback.
    assert.match(DESKTOP_FALLBACK_PROXY_BASE_URL, /^(https:\/\/[^/]+|http:\/\/127\.0\.0\.1:\d+)$/);
    const cases = [
      [null, DESKTOP_FALLBACK_PROXY_BASE_URL],
      ["", DESKTOP_FALLBACK_PROXY_BASE_URL],
      ["https://proxy.example.org", "https://proxy.example.org"],
      ["http://127.0.0.1:4000", "http://127.0.0.1:4000"],
      ["http://localhost:4000", "http://localhost:4000"],
      ["http://[::1]:4000", "http://[::1]:4000"],
      ["http://proxy.example.org", DESKTOP_FALLBACK_PROXY_BASE_URL],
      ["http://127.0.0.1.example.org", DESKTOP_FALLBACK_PROXY_BASE_URL],
      ["javascript:alert(1)", DESKTOP_FALLBACK_PROXY_BASE_URL],
      ["not a url", DESKTOP_FALLBACK_PROXY_BASE_URL],
    ];
    for (const [stored, expected] of cases) {
      if (stored === null) localStorage.removeItem("qvx_base_url");
      else localStorage.setItem("qvx_base_url", stored);
      assert.equal(resolveDesktopProxyBaseUrl(), expected, String(stored));
    }
    localStorage.removeItem("qvx_base_url");
  });

  test("createClient: on the desktop the base URL falls back and the token store is forced; in a browser options pass through", async () => {
    const service = await startDevService();
    try {
      const user = service.createUser("client@example.com", "correct horse");
      const { token } = service.issueTokens(user);
      const store = await import("/js/auth_store_desktop.js");
      await store.hydrate();
      await store.setItem("qvx_token", token);
      localStorage.setItem("qvx_base_url", service.url);
      const { createClient } = await import("/js/proxy_client.js");
      const ignored = { getItem: () => "not-the-token", setItem() {} };
      // An address that would send the token in the clear is not used either.
      for (const options of [undefined, { baseUrl: "" }, { baseUrl: "", storage: ignored }, { baseUrl: "http://proxy.example.invalid" }]) {
        await createClient(options).invoke("get_balance", {});
        assert.equal(service.requests.at(-1).headers.authorization, `Bearer ${token}`);
      }

      // The browser build of the same module, loaded without the bridge.
      delete globalThis.__FERN_BRIDGE__;
      const browser = await import("/js/proxy_client.js?target=browser");
      globalThis.__FERN_BRIDGE__ = bridge;
      const other = { items: { qvx_token: token }, getItem(k) { return this.items[k] ?? null; }, setItem(k, v) { this.items[k] = v; } };
      await browser.createClient({ baseUrl: service.url, storage: other }).invoke("get_balance", {});
      assert.equal(service.requests.at(-1).headers.authorization, `Bearer ${token}`);
      await assert.rejects(browser.createClient({ baseUrl: "http://127.0.0.1:9", storage: other }).invoke("get_balance", {}), TypeError);
      // In Node a relative address cannot be fetched: the clear-text address was dropped, not contacted.
      // "//host" and "/\host" are relative only in form; a page would send the token to that host.
      for (const baseUrl of ["http://proxy.example.invalid", "//proxy.example.invalid", "/\\proxy.example.invalid", "/"]) {
        await assert.rejects(browser.createClient({ baseUrl, storage: other }).invoke("get_balance", {}), /Failed to parse URL from \/api\/capability$/, baseUrl);
      }
      // A path on the page's own host stays.
      await assert.rejects(browser.createClient({ baseUrl: "/proxy", storage: other }).invoke("get_balance", {}), /Failed to parse URL from \/proxy\/api\/capability$/);
    } finally {
      localStorage.removeItem("qvx_base_url");
      await service.close();
    }
  });

  test("a call still refused with 401 after the refresh sends the page to /auth.html; other failures do not", async () => {
    const service = await startDevService();
    const visits = [];
    globalThis.location = { pathname: "/", assign: (path) => visits.push(path) };
    try {
      const { createClient } = await import("qvx/proxy-client");
      const storage = { items: { qvx_token: "x.y.z", qvx_refresh_token: "unknown" }, getItem(k) { return this.items[k] ?? null; }, setItem(k, v) { this.items[k] = v; } };
      const client = createClient({ baseUrl: service.url, storage });
      await assert.rejects(client.invoke("get_balance", {}), { status: 401 });
      assert.deepEqual(visits, ["/auth.html?expired=1"]);
      service.script({ path: "/api/capability", status: 402, body: { code: "insufficient_balance" } });
      await assert.rejects(client.invoke("get_balance", {}), { name: "InsufficientBalanceError" });
      assert.deepEqual(visits, ["/auth.html?expired=1"]);
    } finally {
      delete globalThis.location;
      await service.close();
    }
  });
});
