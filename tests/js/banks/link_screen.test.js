// The bank-link screen on the desktop road, over a stand-in of the shell (real
// SQLite files behind its SQL service; its event and window commands kept in
// memory): one window at a time, the flow value, and each result handled once.
import { before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { installFakeBridge } from "../../support/fake_bridge.js";

const bridge = installFakeBridge();

// The event and window services: listeners by number, one window per label.
const callbacks = new Map();
const listeners = new Map(); // eventId -> { event, handler }
const windows = new Set();
let nextId = 1;
const baseInvoke = bridge.invoke.bind(bridge);
bridge.transformCallback = (fn) => { callbacks.set(nextId, fn); return nextId++; };
bridge.unregisterCallback = (id) => callbacks.delete(id);
globalThis.__FERN_EVENTS__ = { unregisterListener: () => {} };
bridge.invoke = async (cmd, args, options) => {
  await null;
  if (cmd === "plugin:event|listen") {
    const id = nextId++;
    listeners.set(id, { event: args.event, handler: args.handler });
    return id;
  }
  if (cmd === "plugin:event|unlisten") return void listeners.delete(args.eventId);
  if (cmd === "plugin:webview|create_webview_window") {
    const { label } = args.options;
    if (windows.has(label)) throw `a webview with label \`${label}\` already exists`;
    windows.add(label);
    created.push(args.options);
    return null;
  }
  return baseInvoke(cmd, args, options);
};
const created = [];
const emit = (event, payload) => {
  for (const [id, l] of [...listeners]) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
};

// The few elements the screen touches.
const elements = new Map();
const element = (id) => {
  if (!elements.has(id)) elements.set(id, { id, innerHTML: "", textContent: "" });
  return elements.get(id);
};
globalThis.document = { getElementById: (id) => (id === "main-content" || present.has(id) ? element(id) : null) };
const present = new Set(["plaid-status", "plaid-status-text"]);
const pushed = [];
globalThis.history = { pushState: (_s, _t, p) => pushed.push(p), replaceState: (_s, _t, p) => pushed.push(p) };
globalThis.location = new URL("fernpath-app://localhost/banks/link");

const { initDb, dbExec } = await import("/js/db.js");
const { runMigrations } = await import("/js/migrations.js");
const { BanksController } = await import("/js/mvc/controllers/banks_controller.js");

const quietly = async (fn) => {
  const { log, error } = console;
  console.log = console.error = () => {};
  try { return await fn(); } finally { Object.assign(console, { log, error }); }
};
before(() => quietly(async () => {
  await initDb();
  await runMigrations();
  // The screen loads the bindings on demand; load them once here so a cold import
  // on a busy machine cannot outlast the settle below.
  await import("/js/vendor/shell-bindings.js");
}));
beforeEach(() => {
  pushed.length = 0;
  created.length = 0;
  windows.clear();
  localStorage.clear();
  elements.clear();
});

const settle = () => new Promise((r) => setTimeout(r, 30));
// The user's own click on a link to the screen starts the link at once.
const start = async () => {
  const screen = new BanksController();
  screen.byClick = true;
  await screen.link();
  await settle();
};
const success = (extra = {}) => ({ type: "plaid-link-success", external_id: "ext-1", institution_name: "Fern Demo Bank", accounts: [], ...extra });

describe("desktop bank link", () => {
  test("a start opens the link window with a fresh flow value, which is kept once the window exists", async () => {
    await start();
    assert.equal(created.length, 1);
    const { url, title, width, height, label } = created[0];
    assert.deepEqual([label, title, width, height], ["plaid-link", "Connect a Bank", 500, 700]);
    const flow = /^\/plaid_link_window\.html#flow=([0-9a-f]{32})$/.exec(url)?.[1];
    assert.ok(flow, url);
    assert.equal(localStorage.getItem("plaid_link_flow"), flow);
    assert.equal(element("plaid-status-text").textContent, "Opening bank connection…");

    emit("plaid-link-result", success());
    await settle();
    assert.deepEqual(pushed, ["/accounts"]);
    assert.equal(listeners.size, 0, "the listener is gone after its result");
    assert.deepEqual(await dbExec("SELECT institution_name FROM plaid_items WHERE proxy_external_id = 'ext-1'"), [{ institution_name: "Fern Demo Bank" }]);
  });

  test("a start while the window is open fails without touching the pending flow; the first start still gets its result", async () => {
    await start();
    const flow = localStorage.getItem("plaid_link_flow");
    await start();
    assert.equal(element("plaid-status").innerHTML.includes("Could not open bank connection window: a webview with label `plaid-link` already exists"), true);
    assert.equal(localStorage.getItem("plaid_link_flow"), flow);
    assert.equal(listeners.size, 1);
    emit("plaid-link-result", { type: "plaid-link-billing" });
    await settle();
    assert.deepEqual(pushed, ["/billing"]);
  });

  test("a window closed without a result leaves no second listener: the next result is handled once", async () => {
    await start();
    windows.clear(); // the user closed it
    await start();
    assert.equal(listeners.size, 1);
    emit("plaid-link-result", success({ external_id: "ext-2" }));
    await settle();
    assert.deepEqual(pushed, ["/accounts"]);
  });

  test("results by type", async () => {
    const cases = [
      // [path, result, navigations]
      ["/banks/link", { type: "plaid-link-exit" }, ["/accounts"]],
      ["/transactions", { type: "plaid-link-exit" }, []],
      ["/transactions", { type: "plaid-link-billing" }, ["/billing"]],
      ["/banks/link", { type: "something-else" }, []],
      ["/banks/link", null, []],
      ["/", success({ external_id: "ext-3", accounts: undefined }), ["/accounts"]],
    ];
    for (const [path, result, expected] of cases) {
      pushed.length = 0;
      globalThis.location = new URL(`fernpath-app://localhost${path}`);
      await new BanksController()._handleResult(result);
      assert.deepEqual(pushed, expected, JSON.stringify([path, result]));
    }
    globalThis.location = new URL("fernpath-app://localhost/banks/link");
  });

  test("a failing store shows its message as text and stays", async () => {
    bridge.failNext("plugin:sql|execute", "database is locked <b>now</b>");
    await quietly(() => new BanksController()._handleResult(success({ external_id: "ext-4" })));
    assert.deepEqual(pushed, []);
    const html = element("plaid-status").innerHTML;
    assert.match(html, /Error saving data: database is locked &lt;b&gt;now&lt;\/b&gt;/);
  });
});
