// The page bridge in the real app: grants per window and origin, events between
// windows, window creation and closing, link interception and downloads.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startDesktop } from "../../support/desktop.js";

const QUIET = "/robots.txt"; // a built-in file that runs no app code

const invokeIn = (app, cmd, args) =>
  app.attempt((c, a) => window.__FERN_BRIDGE__.invoke(c, a), cmd, args ?? {});

const acl = (cmd) => `Command ${cmd} not allowed by ACL`;

// Opens a window through the bindings from the current page; answers its notice.
const openWindow = (app, label, options = {}) =>
  app.run(
    (l, o) =>
      import("/js/vendor/shell-bindings.js").then(
        ({ WebviewWindow }) =>
          new Promise((resolve) => {
            const w = new WebviewWindow(l, o);
            w.once("created", () => resolve({ created: true }));
            w.once("error", (e) => resolve({ created: false, error: e.payload }));
          }),
      ),
    label,
    { url: QUIET, title: label, width: 500, height: 400, ...options },
  );

describe("desktop bridge", () => {
  let app;
  let remote;
  let remoteUrl;

  before(async () => {
    remote = createServer((req, res) => {
      res.setHeader("content-type", "text/html");
      if (req.url.startsWith("/frame")) {
        // A remote frame that reaches for the message channel directly.
        res.end(`<!doctype html><script>
          const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fern;
          const report = (r) => parent.postMessage({ bridge: "__FERN_BRIDGE__" in window, channel: !!ch, ...r }, "*");
          if (!ch) report({});
          else ch.postMessage({ cmd: "plugin:event|emit", args: JSON.stringify({ event: "from-frame", payload: 1 }), headers: {} })
            .then((r) => report({ reply: r }), (e) => report({ thrown: String(e) }));
        </script>`);
      } else {
        res.end("<!doctype html><title>remote</title><p>remote page</p>");
      }
    });
    await new Promise((ok) => remote.listen(0, "127.0.0.1", ok));
    remoteUrl = `http://127.0.0.1:${remote.address().port}`;
    app = await startDesktop();
    await app.goto(QUIET);
  });

  after(async () => {
    await app?.quit();
    remote?.close();
  });

  test("grants: the whole table in main, the link page's few commands in plaid-link, nothing for other labels", async () => {
    assert.deepEqual(await openWindow(app, "plaid-link"), { created: true });
    assert.deepEqual(await openWindow(app, "plaid-link-2"), { created: true });
    assert.deepEqual(await openWindow(app, "plaid-link-x"), { created: true });

    const table = [
      // [command, args, the windows that are refused it]
      ["plugin:dialog|confirm", { message: "?" }, ["main", "plaid-link"]],
      ["plugin:window|set_title", { label: "main", value: "x" }, ["main", "plaid-link"]],
      ["plugin:window|minimize", { label: "main" }, ["main", "plaid-link"]],
      ["plugin:window|set_size", { label: "main" }, ["main", "plaid-link"]],
      ["plugin:sql|select", { db: "sqlite:never-loaded.db", query: "SELECT 1", values: [] }, ["plaid-link"]],
      ["plugin:event|emit", { event: "grant-probe", payload: null }, []],
      ["plugin:deep-link|get_current", {}, ["plaid-link"]],
    ];
    for (const label of ["main", "plaid-link"]) {
      await app.switchTo(label);
      for (const [cmd, args, refusedIn] of table) {
        const r = await invokeIn(app, cmd, args);
        if (refusedIn.includes(label)) assert.deepEqual(r, { ok: false, error: acl(cmd), errorType: "string" }, `${cmd} in ${label}`);
        else assert.ok(r.ok || r.error !== acl(cmd), `${cmd} passes the gate in ${label}: ${JSON.stringify(r)}`);
      }
    }

    // Another label may call nothing, and the refused call does not run.
    await app.switchTo("main");
    await app.run(() => {
      window.__probe = [];
      return import("/js/vendor/shell-bindings.js").then(({ listen }) => listen("grant-probe-2", (e) => window.__probe.push(e.payload)));
    });
    for (const label of ["plaid-link-2", "plaid-link-x"]) {
      await app.switchTo(label);
      for (const [cmd, args] of [...table, ["plugin:window|close", { label: "main" }], ["plugin:event|emit", { event: "grant-probe-2", payload: label }]]) {
        assert.deepEqual(await invokeIn(app, cmd, args), { ok: false, error: acl(cmd), errorType: "string" }, `${cmd} in ${label}`);
      }
      assert.deepEqual(await invokeIn(app, "plugin:webview|create_webview_window", { options: { label: `${label}-child`, url: QUIET } }), {
        ok: false,
        error: acl("plugin:webview|create_webview_window"),
        errorType: "string",
      });
    }
    await app.switchTo("plaid-link");
    await invokeIn(app, "plugin:event|emit", { event: "grant-probe-2", payload: "plaid-link" });
    await app.switchTo("main");
    assert.deepEqual(await app.waitFor(() => window.__probe.length && window.__probe), ["plaid-link"]);
    assert.deepEqual((await app.windows()).sort(), ["main", "plaid-link", "plaid-link-2", "plaid-link-x"]);

    for (const label of ["plaid-link-2", "plaid-link-x"]) {
      await app.run((l) => window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: l }), label);
    }
    await app.waitFor(() => true);
    assert.deepEqual((await app.windows()).sort(), ["main", "plaid-link"]);
  });

  test("events cross windows; names are checked; unlisten stops delivery", async () => {
    await app.switchTo("main");
    await app.run(() =>
      import("/js/vendor/shell-bindings.js").then(async ({ listen }) => {
        window.__got = [];
        window.__unlisten = await listen("plaid-link-result", (e) => window.__got.push(e));
      }),
    );
    await app.switchTo("plaid-link");
    const payload = { ok: true, text: "</script><script>window.__pwned = 1</script>\"'`${x}", n: [1, 2.5, null] };
    await app.run((p) => import("/js/vendor/shell-bindings.js").then(({ emit }) => emit("plaid-link-result", p)), payload);
    const bad = await app.attempt(() => import("/js/vendor/shell-bindings.js").then(({ emit }) => emit("plaid link result", 1)));
    assert.deepEqual(bad, {
      ok: false,
      error: "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.",
      errorType: "string",
    });

    await app.switchTo("main");
    const got = await app.waitFor(() => window.__got.length && window.__got);
    assert.equal(got.length, 1);
    assert.equal(got[0].event, "plaid-link-result");
    assert.equal(typeof got[0].id, "number");
    assert.deepEqual(got[0].payload, payload);
    assert.equal(await app.run(() => window.__pwned ?? null), null);

    // emitTo reaches only the window it names.
    await app.run(() =>
      import("/js/vendor/shell-bindings.js").then(async ({ listen }) => {
        window.__later = [];
        await listen("plaid-link-later", (e) => window.__later.push(e.payload));
      }),
    );
    await app.run(() => import("/js/vendor/shell-bindings.js").then(({ emitTo }) => emitTo("plaid-link", "plaid-link-result", "for the other window")));
    await app.run(() => window.__unlisten());
    await app.switchTo("plaid-link");
    await app.run(() =>
      import("/js/vendor/shell-bindings.js").then(async ({ emit }) => {
        await emit("plaid-link-result", "after unlisten");
        await emit("plaid-link-later", "last");
      }),
    );
    await app.switchTo("main");
    // A page gets its events in the order they were sent: once the last is here, the others would be too.
    assert.deepEqual(await app.waitFor(() => window.__later.length && window.__later), ["last"]);
    assert.equal(await app.run(() => window.__got.length), 1);
  });

  test("windows share local storage; a duplicate label fails; close closes", async () => {
    await app.switchTo("main");
    await app.run(() => localStorage.setItem("qvx_probe", "shared"));
    const dup = await openWindow(app, "plaid-link");
    assert.equal(dup.created, false);
    assert.match(dup.error, /webview with label .*plaid-link.* already exists/);

    await app.switchTo("plaid-link");
    assert.equal(await app.waitFor(() => localStorage.getItem("qvx_probe")), "shared");
    assert.deepEqual(await app.run(() => window.__FERN_BRIDGE__.metadata), {
      currentWindow: { label: "plaid-link" },
      currentWebview: { label: "plaid-link" },
    });
    // The window closes itself as its close button would.
    app.run(() => import("/js/vendor/shell-bindings.js").then(({ getCurrentWebviewWindow }) => getCurrentWebviewWindow().close())).catch(() => {});
    await app.switchTo("main");
    const end = Date.now() + 60000;
    while ((await app.windows()).includes("plaid-link") && Date.now() < end) await sleep(100);
    assert.deepEqual(await app.windows(), ["main"]);
  });

  test("pages of another origin are refused, remote frames too", async () => {
    await app.switchTo("main");
    await app.run((src) => {
      window.__frame = null;
      window.addEventListener("message", (e) => (window.__frame = e.data));
      const f = document.createElement("iframe");
      f.src = src;
      document.body.appendChild(f);
    }, `${remoteUrl}/frame`);
    const frame = await app.waitFor(() => window.__frame);
    assert.equal(frame.bridge, false, "the bridge object is put into the top frame only");
    if (frame.channel) assert.deepEqual(frame.reply, { k: "error", v: acl("plugin:event|emit") });

    await app.goto(`${remoteUrl}/page`);
    const r = await invokeIn(app, "plugin:event|emit", { event: "x", payload: 1 });
    assert.deepEqual(r, { ok: false, error: acl("plugin:event|emit"), errorType: "string" });
    await app.goto(QUIET);
    assert.ok((await invokeIn(app, "plugin:event|emit", { event: "x", payload: 1 })).ok);
  });

  test("links: outside addresses with _blank go to the default handler, the rest stay in the view", async () => {
    await app.switchTo("main");
    await app.goto(QUIET);
    const cases = [
      // [href, target, opened outside]
      ["https://example.com/a?b=1", "_blank", true],
      ["http://example.org/", "_blank", true],
      ["mailto:someone@example.com", "_blank", true],
      ["tel:5551234", "_blank", true],
      ["/transactions", "_blank", false],
      ["ftp://example.com/file", "_blank", false],
      ["https://example.net/", "", false],
      ["https://example.net/self", "_self", false],
    ];
    const results = await app.run((list) => {
      const out = [];
      document.body.addEventListener("click", (e) => {
        out.push(e.defaultPrevented);
        e.preventDefault(); // keep this page for the next case
      });
      for (const [href, target] of list) {
        const a = document.createElement("a");
        a.href = href;
        if (target) a.target = target;
        a.innerHTML = "<span><b>link</b></span>";
        document.body.appendChild(a);
        a.querySelector("b").click(); // a click inside the link counts as the link
      }
      document.body.click(); // and one outside every link
      return out;
    }, cases);
    assert.deepEqual(results, [...cases.map((c) => c[2]), false]);
    const expected = cases.filter((c) => c[2]).map((c) => new URL(c[0]).href);
    const end = Date.now() + 60000;
    while (app.openedUrls().length < expected.length && Date.now() < end) await sleep(100);
    // Opens run side by side on worker threads and each handler writes on its own: no later open marks the end.
    await sleep(300);
    assert.deepEqual(app.openedUrls().sort(), expected.sort());
    assert.equal(await app.run(() => location.pathname), QUIET);

    const refused = await invokeIn(app, "plugin:shell|open", { path: "file:///etc/passwd" });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /file:\/\/\/etc\/passwd/);
  });

  test("downloads land in the download directory without overwriting", async () => {
    await app.goto(QUIET);
    const download = (name, text) =>
      app.run(
        (n, t) => {
          const a = document.createElement("a");
          a.href = URL.createObjectURL(new Blob([t], { type: "application/x-sqlite3" }));
          a.download = n;
          document.body.appendChild(a);
          a.click();
        },
        name,
        text,
      );
    const waitFile = async (name, text) => {
      const file = join(app.dirs.downloads, name);
      const end = Date.now() + 60000;
      while (Date.now() < end) {
        if (existsSync(file) && readFileSync(file, "utf8") === text) return;
        await sleep(100);
      }
      assert.fail(`${name} never arrived; downloads: ${readdirSync(app.dirs.downloads)}`);
    };
    await download("fern-path.sqlite3", "first");
    await waitFile("fern-path.sqlite3", "first");
    await download("fern-path.sqlite3", "second");
    await waitFile("fern-path (1).sqlite3", "second");
    await download("../../escape.txt", "base name only");
    await waitFile("escape.txt", "base name only");
    assert.equal(readFileSync(join(app.dirs.downloads, "fern-path.sqlite3"), "utf8"), "first");
    assert.equal(existsSync(join(app.dirs.home, "escape.txt")), false);
    assert.equal(await app.run(() => location.pathname), QUIET);
  });

  test("a file: navigation (as from a dropped file) leaves the app page in place", async () => {
    await app.goto(QUIET);
    await app.run(() => {
      location.href = "file:///etc/hostname";
    });
    // A later navigation would cancel this one, and the engine loads it apart from anything the app orders.
    await sleep(1000);
    assert.equal(await app.run(() => location.href), `fernpath-app://localhost${QUIET}`);
  });
});

describe("window lifetime", () => {
  test("closing main keeps the app while plaid-link is open; the last window exits 0", async () => {
    const app = await startDesktop();
    try {
      await app.goto(QUIET);
      assert.deepEqual(await openWindow(app, "plaid-link"), { created: true });
      app.run(() => import("/js/vendor/shell-bindings.js").then(({ getCurrentWebviewWindow }) => getCurrentWebviewWindow().close())).catch(() => {});
      await app.switchTo("plaid-link");
      const end = Date.now() + 60000;
      while ((await app.windows()).includes("main") && Date.now() < end) await sleep(100);
      assert.deepEqual(await app.windows(), ["plaid-link"]);
      // The exit would be decided as main closed: the main loop answering after that shows it was not.
      assert.deepEqual(await invokeIn(app, "plugin:event|emit", { event: "still-running", payload: null }), { ok: true, value: null });
      assert.equal(app.alive(), true);
      app.run(() => window.__FERN_BRIDGE__.invoke("plugin:window|close", { label: "plaid-link" })).catch(() => {});
      assert.equal(await app.appExit(), 0);
    } finally {
      await app.quit();
    }
  });
});

describe("deep links", () => {
  test("get_current answers the launch URL before anyone listened", async () => {
    const url = "fernpath://plaid-link-exit?flow=0123456789abcdef0123456789abcdef";
    const app = await startDesktop({ args: [url] });
    try {
      await app.goto(QUIET);
      const got = await app.run(() =>
        import("/js/vendor/shell-bindings.js").then(async ({ getCurrentDeepLinkUrls, onOpenUrl }) => {
          const unlisten = await onOpenUrl(() => {});
          await unlisten();
          return getCurrentDeepLinkUrls();
        }),
      );
      assert.deepEqual(got, [url]);
    } finally {
      await app.quit();
    }
  });
});
