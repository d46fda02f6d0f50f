// Deep links in the real app: a second launch hands its URL to the running
// instance, whose pages hear of it; the URL a first launch was given waits
// for the pages to ask.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { appEnv, startDesktop } from "../../support/desktop.js";

const QUIET = "/robots.txt"; // a built-in file that runs no app code
const BIN = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");

// Another launch of the program, as the desktop would start it; answers its exit status.
function launch(app, args) {
  return new Promise((ok, fail) => {
    const child = spawn(BIN, args, { env: appEnv(app), stdio: "ignore" });
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      fail(new Error(`launch ${JSON.stringify(args)} did not end`));
    }, 20000);
    child.on("error", fail);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      ok(signal ? signal : code);
    });
  });
}

// A listener in the page through the bindings, as the app's receiver listens.
const listenInPage = (app) =>
  app.run(async () => {
    const { onOpenUrl } = await import("/js/vendor/shell-bindings.js");
    window.__links = [];
    await onOpenUrl((urls) => window.__links.push(urls));
    return true;
  });
const heard = (app) => app.run(() => window.__links);
const current = (app) =>
  app.run(() => import("/js/vendor/shell-bindings.js").then(({ getCurrentDeepLinkUrls }) => getCurrentDeepLinkUrls()));

describe("deep links, running instance", () => {
  let app;
  before(async () => {
    app = await startDesktop();
    await app.goto(QUIET);
    await listenInPage(app);
  });
  after(async () => app?.quit());

  test("nothing is current before the first delivery", async () => {
    assert.equal(await current(app), null);
  });

  test("a second launch with a fernpath URL reaches the page and becomes current", async () => {
    assert.equal(await launch(app, ["fernpath://plaid-link-exit?flow=x"]), 0);
    assert.deepEqual(await app.waitFor(() => window.__links.length && window.__links), [["fernpath://plaid-link-exit?flow=x"]]);
    assert.deepEqual(await current(app), ["fernpath://plaid-link-exit?flow=x"]);
    assert.deepEqual(await app.windows(), ["main"], "no window of its own");
  });

  test("only a lone URL of the scheme is delivered; each delivery replaces the last", async () => {
    const launches = [
      // [arguments, delivered as]
      [["fernpath://plaid-link-exit?flow=1", "fernpath://plaid-link-exit?flow=2"], null],
      [["https://example.com/"], null],
      [["plaid-link-exit"], null],
      [[], null],
      [[" FERNPATH://plaid-link-billing?note=a b é "], "fernpath://plaid-link-billing?note=a%20b%20%C3%A9"],
    ];
    await app.run(() => (window.__links = []));
    for (const [args] of launches) assert.equal(await launch(app, args), 0, JSON.stringify(args));
    // Hand-overs are handled in order, so once the last launch's URL is heard, the others had their turn.
    const expected = launches.filter(([, url]) => url).map(([, url]) => [url]);
    const last = launches.at(-1)[1];
    assert.ok(last, "the last launch is delivered");
    await app.waitFor((u) => window.__links.some(([l]) => l === u), {}, last);
    assert.deepEqual(await heard(app), expected);
    assert.deepEqual(await current(app), expected.at(-1));
  });

  test("closing the last window ends the program with status 0", async () => {
    await app.run(() => {
      window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: "main" });
      return true;
    }).catch(() => {});
    assert.equal(await app.appExit(), 0);
  });
});

describe("deep links, first launch", () => {
  let app;
  let dir;
  before(async () => {
    // The harness passes only its own switch; this stand-in adds the URL, as the desktop would.
    dir = mkdtempSync(join(tmpdir(), "fern-deeplink-"));
    const withUrl = join(dir, "fern-path-with-url");
    writeFileSync(withUrl, `#!/bin/sh\nexec '${BIN}' "$@" 'fernpath://plaid-link-success?result=r1&flow=ab12'\n`);
    chmodSync(withUrl, 0o755);
    app = await startDesktop({ env: { FERN_HARNESS_REAL_BIN: withUrl } });
    await app.goto(QUIET);
  });
  after(async () => {
    await app?.quit();
    rmSync(dir, { recursive: true, force: true });
  });

  test("the page reads the URL it was started with, and no event announces it", async () => {
    await listenInPage(app);
    assert.deepEqual(await current(app), ["fernpath://plaid-link-success?result=r1&flow=ab12"]);
    // A later hand-over comes the same way, after any announcement of the first: wait for it.
    const later = "fernpath://plaid-link-exit?flow=later";
    assert.equal(await launch(app, [later]), 0);
    await app.waitFor((u) => window.__links.some(([l]) => l === u), {}, later);
    assert.deepEqual(await heard(app), [[later]]);
  });
});
