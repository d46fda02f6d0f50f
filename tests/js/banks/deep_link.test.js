// The main window's deep-link receiver: only a link that carries the pending
// flow value is taken, once; a success's outcome is taken from the app by its
// one-time code and finished here against the development service.
import { after, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { freshDb } from "../../support/db.js";
import { serviceForFile } from "../../support/dev_service.js";
import { rows } from "../models/fixtures.js";
import { stubPage } from "../budgets/page_stub.js";
import { handleUrl, initDesktopPlaidLink } from "/js/desktop_plaid_link.js";
import { deepLinkUrl, handOffUrl, readFragment } from "/js/plaid_link_page.js";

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

const { service, user } = await serviceForFile({ email: "deep-link@example.com", balanceCents: 100000 });
let token;

// The shell's commands that the receiver calls; outcomes by their one-time code.
const outcomes = new Map();
let current = null;
let failCurrent = false;
const callbacks = new Map();
function installBridge() {
  let next = 1;
  globalThis.__FERN_BRIDGE__ = {
    async invoke(cmd, args) {
      await null;
      if (cmd === "plugin:local-server|take_link_result") {
        const outcome = outcomes.get(args.result);
        outcomes.delete(args.result);
        if (!outcome) throw "the bank link's result is unknown or was taken already";
        return outcome;
      }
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
}
const deliver = (urls) => [...callbacks.values()].forEach((fn) => fn({ event: "deep-link://new-url", id: 1, payload: urls }));
after(() => { delete globalThis.__FERN_BRIDGE__; });

let page;
beforeEach(async () => {
  await freshDb();
  page = stubPage("/banks/link");
  logged.length = 0;
  localStorage.clear();
  service.reset();
  token = service.issueTokens(user).token;
  localStorage.setItem("qvx_base_url", service.url);
  localStorage.setItem("qvx_token", token);
  outcomes.clear();
  callbacks.clear();
  current = null;
  failCurrent = false;
  installBridge();
});

const FLOW = "0123456789abcdef0123456789abcdef";
const CODE = "c0dec0dec0dec0dec0dec0dec0dec0de";
const INSTITUTION = "Banco Ñandú Crédit";
const navigations = () => page.pushed.map(([, p]) => p);
const items = () => rows("SELECT institution_name, proxy_external_id FROM plaid_items");
const capabilityCalls = () => service.requests.filter((r) => r.path === "/api/capability").map((r) => [r.body?.capability, r.headers.authorization]);
const waitingOutcome = (code = CODE, extra = {}) =>
  outcomes.set(code, { type: "plaid-link-success", public_token: "public-dev-1", institution_name: INSTITUTION, ...extra });

describe("deep-link formats", () => {
  test("a success link carries its one-time result code and the flow; the others the flow alone", () => {
    const url = new URL(deepLinkUrl("plaid-link-success", "r&1", FLOW));
    assert.equal(url.hostname, "plaid-link-success");
    assert.deepEqual([...url.searchParams], [["result", "r&1"], ["flow", FLOW]]);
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
  const success = (flow = FLOW, code = CODE) => `fernpath://plaid-link-success?result=${code}&flow=${flow}`;

  test("a success with the pending flow is finished with the app's sign-in, stored, and goes to /accounts; a repeat is refused", async () => {
    localStorage.setItem("plaid_link_flow", FLOW);
    waitingOutcome();
    await handleUrl(success());
    const [item] = await items();
    assert.equal(item.institution_name, INSTITUTION);
    assert.match(item.proxy_external_id, /^item-dev-/);
    assert.equal((await rows("SELECT id FROM accounts")).length, 2);
    assert.deepEqual(capabilityCalls(), [["exchange_token", `Bearer ${token}`], ["get_accounts", `Bearer ${token}`]]);
    const exchange = service.requests.find((r) => r.body?.capability === "exchange_token").body.payload;
    assert.deepEqual(exchange, { public_token: "public-dev-1", institution_name: INSTITUTION, item_type: "depository" });
    assert.deepEqual(navigations(), ["/accounts"]);
    assert.equal(localStorage.getItem("plaid_link_flow"), null);

    waitingOutcome();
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
      localStorage.removeItem("plaid_link_flow");
      if (pending) localStorage.setItem("plaid_link_flow", pending);
      waitingOutcome();
      await handleUrl(url);
      assert.deepEqual(navigations(), [], url);
      assert.equal(localStorage.getItem("plaid_link_flow"), pending, url);
      if (message === null) assert.deepEqual(logged, [], url);
      else assert.ok(logged.some(([, t]) => t.startsWith(message)), `${url}: ${JSON.stringify(logged)}`);
    }
    assert.deepEqual(await items(), []);
    assert.deepEqual(capabilityCalls(), []);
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

  test("an outcome the app does not hold, or a refused service call, goes to /banks/link; lack of credit to /billing; no code only warns", async () => {
    for (const [prepare, expected] of [
      [() => {}, "/banks/link"],
      [() => { waitingOutcome(); service.script({ path: "/api/capability", capability: "get_accounts", status: 500, body: { error: "down" } }); }, "/banks/link"],
      [() => { waitingOutcome(); service.script({ path: "/api/capability", capability: "exchange_token", status: 402, body: { error: "no credit", code: "insufficient_balance" } }); }, "/billing"],
    ]) {
      page.pushed.length = 0;
      logged.length = 0;
      localStorage.setItem("plaid_link_flow", FLOW);
      prepare();
      await handleUrl(success());
      assert.deepEqual(navigations(), [expected]);
      if (expected === "/banks/link") {
        assert.ok(logged.some(([k, t]) => k === "error" && t.startsWith("[desktop_plaid_link] failed to store connection:")), JSON.stringify(logged));
      }
    }
    assert.deepEqual(await items(), []);
    page.pushed.length = 0;
    localStorage.setItem("plaid_link_flow", FLOW);
    await handleUrl(`fernpath://plaid-link-success?flow=${FLOW}`);
    assert.deepEqual(navigations(), []);
    assert.ok(logged.some(([, t]) => t === "[desktop_plaid_link] plaid-link-success with no result param"));
  });
});

describe("initDesktopPlaidLink", () => {
  test("the launch URL is handled at start, later deliveries as they come, each flow once", async () => {
    localStorage.setItem("plaid_link_flow", FLOW);
    current = [`fernpath://plaid-link-billing?flow=${FLOW}`];
    await initDesktopPlaidLink();
    assert.deepEqual(navigations(), ["/billing"]);

    localStorage.setItem("plaid_link_flow", "1".repeat(32));
    waitingOutcome();
    const url = `fernpath://plaid-link-success?result=${CODE}&flow=${"1".repeat(32)}`;
    deliver([url]);
    deliver([url]);
    await until(() => navigations().length >= 2);
    await new Promise((r) => setTimeout(r, 50));  // room for a wrong second store to show
    assert.deepEqual(navigations(), ["/billing", "/accounts"]);
    assert.equal((await items()).length, 1);
  });

  test("a failing read of the launch URLs warns and still listens", async () => {
    failCurrent = true;
    await initDesktopPlaidLink();
    assert.ok(logged.some(([, t]) => t === "[desktop_plaid_link] getCurrentDeepLinkUrls failed: deep-link plugin not ready"));
    localStorage.setItem("plaid_link_flow", FLOW);
    deliver([`fernpath://plaid-link-billing?flow=${FLOW}`]);
    await until(() => navigations().length >= 1);
    assert.deepEqual(navigations(), ["/billing"]);
  });
});
