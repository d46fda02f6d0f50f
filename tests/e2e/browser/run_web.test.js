// `make run-web` as the README gives it: the browser build on loopback with its
// development service, a full load of an in-app path, and both stopped together.
// The test starts the target's own script, not make: the target's set-up step may
// install the npm packages, which would pull node_modules from under the other tests.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";

import { closeAll, openApp, withPage } from "../../support/browser.js";

after(closeAll);

const repo = fileURLToPath(new URL("../../../", import.meta.url));

const freePort = () =>
  new Promise((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });

const answers = (port) =>
  fetch(`http://127.0.0.1:${port}/`).then(
    () => true,
    () => false,
  );

test("make run-web serves the app with the host's rules and leaves nothing running when stopped", async () => {
  const [webPort, servicePort] = [await freePort(), await freePort()];
  const env = { ...process.env, FERN_WEB_PORT: String(webPort), FERN_DEV_SERVICE_PORT: String(servicePort) };
  delete env.FERN_SERVICE_URL;
  delete env.MAKEFLAGS;
  // What the target runs once its set-up is done (a dry run lists it and runs nothing).
  const recipe = execFileSync("make", ["-n", "--no-print-directory", "run-web"], { cwd: repo, env, encoding: "utf8" });
  assert.equal(recipe.trim().split("\n").at(-1), "./scripts/run-web.sh");
  const child = spawn("./scripts/run-web.sh", [], { cwd: repo, env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stderr.on("data", (d) => (output += d));
  const origin = `http://127.0.0.1:${webPort}`;
  try {
    await new Promise((ok, fail) => {
      child.stdout.on("data", (d) => {
        output += d;
        if (output.includes(`${origin}/\n`)) ok();
      });
      child.on("exit", (code) => fail(new Error(`run-web ended (${code}):\n${output}`)));
    });

    const sw = await fetch(`${origin}/sw.js`);
    assert.equal(sw.headers.get("cache-control"), "no-store");
    assert.equal(sw.headers.get("x-content-type-options"), "nosniff");
    const auth = await (await fetch(`${origin}/auth.html`)).text();
    assert.ok(auth.includes(`"http://127.0.0.1:${servicePort}"`), "the sign-in page names the service");
    assert.ok(await answers(servicePort), "the development service answers");

    await withPage(
      async ({ page }) => {
        await openApp(page, (p) => origin + p, "/budgets/2026-03");
        assert.equal(new URL(page.url()).pathname, "/budgets/2026-03");
        assert.match(await page.locator("#main-content").innerText(), /March 2026/i);
      },
      { server: { url: (p) => origin + p } },
    );
  } finally {
    process.kill(-child.pid, "SIGTERM");
    await new Promise((ok) => (child.exitCode !== null ? ok() : child.on("exit", ok)));
  }
  // The service gets the same signal; give it time to go on a loaded machine.
  for (const end = Date.now() + 30000; Date.now() < end && (await answers(servicePort)); ) await new Promise((ok) => setTimeout(ok, 100));
  assert.equal(await answers(servicePort), false, "the service stopped with it");
  assert.equal(await answers(webPort), false);
});
