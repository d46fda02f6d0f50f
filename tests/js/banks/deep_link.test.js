// The main window's deep-link receiver: only a link that carries the pending
// flow value is taken, once; a success is decoded and stored.
import { after, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { rows } from "../models/fixtures.js";
import { stubPage } from "../budgets/page_stub.js";
import { base64UrlDecode, handleUrl, initDesktopPlaidLink } from "/js/desktop_plaid_link.js";
import { base64UrlEncode, deepLinkUrl, handOffUrl, readFragment } from "/js/plaid_link_page.js";

// Polls until the condition holds (or ten seconds pass, and the assertion after it tells).
async function until(condition) {
  for (let i = 0; i < 400 && !condition(); i++) await new Promise((r) => setTimeout(r, 25));
}

// Console lines of the receiver, kept instead of printed.
const logged = [];
const original = { warn: console.warn, error: console.error };
console.warn = (...a) => logged.push(["warn", a.map(String).join(" ")]);
console.error = (...a) => logged.push(["error", a.map(String).join(" ")]);
after(() => Object.assign(console, original));

let page;
beforeEach(async () => {
  await freshDb();
  page = stubPage("/banks/link");
  logged.length = 0;
  localStorage.clear();
});

const FLOW = "0123456789abcdef0123456789abcdef";
const RESULT = {
  external_id: "ext-ü",
  institution_name: "Banco Ñandú Crédit",
  accounts: [{ plaid_account_id: "acc-1", name: "Cuenta", account_type: "depository", subtype: "checking", mask: "0001", current_balance: 5, available_balance: 5 }],
};
const navigations = () => page.pushed.map(([, p]) => p);
const items = () => rows("SELECT institution_name, proxy_external_id FROM plaid_items");

describe("deep-link formats", () => {
  test("base64url round trip keeps text outside ASCII; padding is optional", () => {
    const text = JSON.stringify(RESULT);
    const encoded = base64UrlEncode(RESULT);
    assert.match(encoded, /^[A-Za-z0-9_-]+$/);
    assert.equal(base64UrlDecode(encoded), text);
    assert.equal(base64UrlDecode("YQ"), "a");
    assert.equal(base64UrlDecode("YQ=="), "a");
    assert.throws(() => base64UrlDecode("_w"), "bytes that are no UTF-8");
  });

  test("a success link carries data and flow; the others flow alone; a missing institution is absent", () => {
    const url = new URL(deepLinkUrl("plaid-link-success", { external_id: "e", accounts: [] }, FLOW));
    assert.equal(url.hostname, "plaid-link-success");
    assert.deepEqual(JSON.parse(base64UrlDecode(url.searchParams.get("data"))), { external_id: "e", accounts: [] });
    assert.equal(url.searchParams.get("flow"), FLOW);
    assert.equal(deepLinkUrl("plaid-link-exit", null, FLOW), `fernpath://plaid-link-exit?flow=${FLOW}`);
  });

  test("the hand-off address carries the one-time code alone, encoded, in the fragment", () => {
    const url = handOffUrl({ code: "c0de&x=1", token: "link-1", proxy_base: "https://p.example/", flow: FLOW });
    assert.equal(url, "http://127.0.0.1:47629/plaid_link_window.html#code=c0de%26x%3D1");
    assert.deepEqual(readFragment(new URL(url).hash), { code: "c0de&x=1" });
    for (const secret of ["link-1", FLOW, "p.example"]) assert.ok(!url.includes(secret), secret);
  });
});

describe("handleUrl", () => {
  const success = (flow = FLOW, data = base64UrlEncode(RESULT)) => `fernpath://plaid-link-success?data=${data}&flow=${flow}`;

  test("a success with the pending flow stores the link, ends the flow and goes to /accounts; a repeat is refused", async () => {
    localStorage.setItem("plaid_link_flow", FLOW);
    await handleUrl(success());
    assert.deepEqual(await items(), [{ institution_name: "Banco Ñandú Crédit", proxy_external_id: "ext-ü" }]);
    assert.deepEqual(navigations(), ["/accounts"]);
    assert.equal(localStorage.getItem("plaid_link_flow"), null);

    await handleUrl(success());
    assert.equal((await items()).length, 1);
    assert.deepEqual(navigations(), ["/accounts"]);
    assert.ok(logged.some(([k, t]) => k === "warn" && t.startsWith("[desktop_plaid_link]")));
  });

  test("links that are no answer to the pending link change nothing", async () => {
    const cases = [
      // [pending flow, url, message start or null for silence]
      [FLOW, success("ffffffffffffffffffffffffffffffff"), "[desktop_plaid_link]"],
      [FLOW, `fernpath://plaid-link-billing`, "[desktop_plaid_link]"],
      [null, `fernpath://plaid-link-billing?flow=${FLOW}`, "[desktop_plaid_link]"],
      [FLOW, `fernpath://plaid-link-unknown?flow=${FLOW}`, "[desktop_plaid_link] unknown deep link action: plaid-link-unknown"],
      [FLOW, `https://plaid-link-billing/?flow=${FLOW}`, null],
      [FLOW, "not a url", "[desktop_plaid_link] ignoring unparseable URL: not a url"],
    ];
    for (const [pending, url, message] of cases) {
      logged.length = 0;
      localStorage.clear();
      if (pending) localStorage.setItem("plaid_link_flow", pending);
      await handleUrl(url);
      assert.deepEqual(navigations(), [], url);
      assert.equal(localStorage.getItem("plaid_link_flow"), pending, url);
      if (message === null) assert.deepEqual(logged, [], url);
      else assert.ok(logged.some(([, t]) => t.startsWith(message)), `${url}: ${JSON.stringify(logged)}`);
    }
    assert.deepEqual(await items(), []);
  });

  test("billing goes to /billing, exit only ends the flow; the action may be written without slashes or with three", async () => {
    for (const [url, expected] of [
      [`fernpath://plaid-link-billing?flow=${FLOW}`, ["/billing"]],
      [`fernpath:plaid-link-billing?flow=${FLOW}`, ["/billing"]],
      [`fernpath:///plaid-link-billing?flow=${FLOW}`, ["/billing"]],
      [`fernpath://plaid-link-exit?flow=${FLOW}`, []],
    ]) {
      page.pushed.length = 0;
      localStorage.setItem("plaid_link_flow", FLOW);
      await handleUrl(url);
      assert.deepEqual(navigations(), expected, url);
      assert.equal(localStorage.getItem("plaid_link_flow"), null, url);
    }
  });

  test("undecodable data goes to /banks/link with the console error; missing data only warns", async () => {
    for (const data of ["%%%", "_w", base64UrlEncode("x").slice(0, 2) + "AA", "bm90IGpzb24"]) {
      page.pushed.length = 0;
      logged.length = 0;
      localStorage.setItem("plaid_link_flow", FLOW);
      await handleUrl(success(FLOW, data));
      assert.deepEqual(navigations(), ["/banks/link"], data);
      assert.ok(logged.some(([k, t]) => k === "error" && t.startsWith("[desktop_plaid_link] failed to store connection:")), data);
    }
    page.pushed.length = 0;
    localStorage.setItem("plaid_link_flow", FLOW);
    await handleUrl(`fernpath://plaid-link-success?flow=${FLOW}`);
    assert.deepEqual(navigations(), []);
    assert.ok(logged.some(([, t]) => t === "[desktop_plaid_link] plaid-link-success with no data param"));
    assert.deepEqual(await items(), []);
  });
});

describe("initDesktopPlaidLink", () => {
  // Just the deep-link and event commands of the shell, installed after the store has chosen its back end.
  function deepLinkBridge({ current, failCurrent = false }) {
    const callbacks = new Map();
    let next = 1;
    globalThis.__FERN_BRIDGE__ = {
      async invoke(cmd, args) {
        await null;
        if (cmd === "plugin:deep-link|get_current") {
          if (failCurrent) throw "deep-link plugin not ready";
          return current;
        }
        if (cmd === "plugin:event|listen") return args.handler;
        throw `command ${cmd} not found`;
      },
      transformCallback(fn) {
        callbacks.set(next, fn);
        return next++;
      },
      unregisterCallback: (id) => callbacks.delete(id),
      metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main" } },
    };
    return { deliver: (urls) => [...callbacks.values()].forEach((fn) => fn({ event: "deep-link://new-url", id: 1, payload: urls })) };
  }
  after(() => { delete globalThis.__FERN_BRIDGE__; });

  test("the launch URL is handled at start, later deliveries as they come, each flow once", async () => {
    localStorage.setItem("plaid_link_flow", FLOW);
    const shell = deepLinkBridge({ current: [`fernpath://plaid-link-billing?flow=${FLOW}`] });
    await initDesktopPlaidLink();
    assert.deepEqual(navigations(), ["/billing"]);

    localStorage.setItem("plaid_link_flow", "1".repeat(32));
    const url = `fernpath://plaid-link-success?data=${base64UrlEncode(RESULT)}&flow=${"1".repeat(32)}`;
    shell.deliver([url]);
    shell.deliver([url]);
    await until(() => navigations().length >= 2);
    await new Promise((r) => setTimeout(r, 50));  // room for a wrong second store to show
    assert.deepEqual(navigations(), ["/billing", "/accounts"]);
    assert.equal((await items()).length, 1);
  });

  test("a failing read of the launch URLs warns and still listens", async () => {
    const shell = deepLinkBridge({ current: null, failCurrent: true });
    await initDesktopPlaidLink();
    assert.ok(logged.some(([, t]) => t === "[desktop_plaid_link] getCurrentDeepLinkUrls failed: deep-link plugin not ready"));
    localStorage.setItem("plaid_link_flow", FLOW);
    shell.deliver([`fernpath://plaid-link-billing?flow=${FLOW}`]);
    await until(() => navigations().length >= 1);
    assert.deepEqual(navigations(), ["/billing"]);
  });
});
