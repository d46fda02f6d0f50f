// The window, open-URL and file services in the real app: what the bank-link
// window may close, what reaches the desktop's default handler, and what many
// reads of a big file cost the shell in memory.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startDesktop } from "../../support/desktop.js";

const QUIET = "/robots.txt"; // a built-in file that runs no app code
const ID = "com.fernpath.app";
const MB = 1024 * 1024;

const invokeIn = (app, cmd, args) => app.attempt((c, a) => window.__FERN_BRIDGE__.invoke(c, a), cmd, args ?? {});

// Resident and peak resident memory of a process, in bytes.
const memoryOf = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))[1]) * 1024;
  return { rss: kb("VmRSS"), peak: kb("VmHWM") };
};

describe("shell services on the desktop", () => {
  let app;

  before(async () => {
    app = await startDesktop();
    await app.goto(QUIET);
  });
  after(() => app?.quit());

  test("the link window cannot close the main window, and opens only rebuilt addresses", async () => {
    const created = await app.run(() =>
      import("/js/vendor/shell-bindings.js").then(
        ({ WebviewWindow }) =>
          new Promise((resolve) => {
            const w = new WebviewWindow("plaid-link", { url: "/robots.txt", title: "link", width: 500, height: 400 });
            w.once("created", () => resolve(true));
            w.once("error", (e) => resolve(e.payload));
          }),
      ),
    );
    assert.equal(created, true);
    await app.switchTo("plaid-link");

    assert.deepEqual(await invokeIn(app, "plugin:window|close", { label: "main" }), {
      ok: false,
      error: "window plaid-link may close only itself, not main",
      errorType: "string",
    });

    const database = join(app.dirs.config, ID, "fern-path.db");
    for (const path of [`mailto:a@b.example?attach=${database}`, "tel:1;phone-context=--help", "https://example.com/last"]) {
      assert.deepEqual(await invokeIn(app, "plugin:shell|open", { path }), { ok: true, value: null }, path);
    }
    await app.switchTo("main");
    await app.waitFor(() => true); // the main window still answers
    // The handler is started without waiting for it: wait until all three are written down.
    const end = Date.now() + 20000;
    while (app.openedUrls().length < 3 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(app.openedUrls().sort(), ["https://example.com/last", "mailto:a@b.example", "tel:1"]);
    assert.deepEqual((await app.windows()).sort(), ["main", "plaid-link"]);
  });

  test("many reads of a big file at once all settle, with the shell's memory bounded", async () => {
    const READS = 600; // 2,000 settle too, in about five minutes
    const SIZE = 4 * MB;
    const file = join(app.dirs.config, ID, "big.bin");
    const bytes = Buffer.alloc(SIZE);
    for (let i = 0; i < SIZE; i += 4096) bytes[i] = (i / 4096) % 251;
    mkdirSync(join(app.dirs.config, ID), { recursive: true });
    writeFileSync(file, bytes);

    await app.goto(QUIET);
    const pid = app.appPid();
    const before = memoryOf(pid);
    await app.run(
      (path, n) =>
        import("/js/vendor/shell-bindings.js").then(({ readFile }) => {
          window.__reads = { ok: 0, failed: 0, wrong: 0 };
          for (let i = 0; i < n; i++)
            readFile(path).then(
              (b) => {
                if (b.length === 4 * 1024 * 1024 && b[4096 * 7] === 7) window.__reads.ok++;
                else window.__reads.wrong++;
              },
              () => window.__reads.failed++,
            );
          return null;
        }),
      file,
      READS,
    );
    const settled = await app.waitFor(
      (n) => window.__reads.ok + window.__reads.failed + window.__reads.wrong === n && window.__reads,
      { timeout: 600000, interval: 500 },
      READS,
    );
    assert.deepEqual(settled, { ok: READS, failed: 0, wrong: 0 });
    // Four reads in flight, each holding the file and its encoded copy, plus
    // the script strings the web engine has not collected yet: about 530 MB
    // above where the shell started, however many reads there are (2,000
    // unbounded reads took 5.3 GB). The bound leaves room for a loaded machine.
    const grown = memoryOf(pid).peak - before.rss;
    assert.ok(grown < 800 * MB, `the shell grew by ${Math.round(grown / MB)} MB`);
  });
});
