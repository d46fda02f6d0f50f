// Folders that cannot take a file, in the real desktop window under Xvfb: each
// is a tmpfs of the app's own in a private mount namespace, filled or made
// read-only under the running app, and the words on the screen name the folder
// and the cause.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, rmSync, statSync, unlinkSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join, resolve } from "node:path";
import { fillAppFolder, pageHelpers, signedInHome, startDesktop, tmpfsWrapper } from "../../support/desktop.js";

const realBin = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
let app = null;
let home = null;
let wrapper = null;
after(async () => {
  await app?.quit();
  if (home) rmSync(home, { recursive: true, force: true });
  wrapper?.remove();
});

async function start(mounts) {
  home = signedInHome("fern-folders-home-");
  wrapper = tmpfsWrapper(realBin, mounts(home));
  if (!wrapper) return false;
  app = await startDesktop({ home, bin: wrapper.bin });
  return true;
}

// Inside the app's mount namespace.
const inApp = (path) => `/proc/${app.appPid()}/root${path}`;
function remount(folder, options) {
  const done = spawnSync("nsenter", ["-t", String(app.appPid()), "-m", "mount", "-o", `remount,${options}`, folder]);
  assert.equal(done.status, 0, String(done.stderr));
}

test("a download into a full or read-only folder says which folder and why; a usable one gets a private file", async (t) => {
  const ok = await start((h) => [[join(h, "Downloads"), "size=1m"]]);
  if (!ok) return t.skip("needs root and mount namespaces for a tmpfs of the app's own");
  const downloads = join(home, "Downloads");
  const { drawn } = pageHelpers(() => app);
  await drawn();
  await app.run(() => {
    window.alert = (message) => window.__alerts.push(String(message));
  });
  await app.run(() => import("/js/router.js").then((r) => r.navigate("/data")));
  await app.waitFor(() => document.querySelector("[data-data-target=downloadBtn]") !== null);
  const download = async () => {
    await app.run(() => {
      window.__alerts = [];
      document.querySelector("[data-data-target=downloadBtn]").click();
    });
    return app.waitFor(() => window.__alerts[0], { timeout: 60000 });
  };
  const onDisk = () => readdirSync(inApp(downloads)).filter((f) => f !== "filler");

  const filler = fillAppFolder(app, downloads);
  assert.equal(await download(), `Download failed: the folder ${downloads} is full`);
  assert.deepEqual(onDisk(), [], "nothing partial stays");
  unlinkSync(filler);

  remount(downloads, "ro");
  assert.equal(await download(), `Download failed: the folder ${downloads} cannot be written (Read-only file system)`);
  remount(downloads, "rw");

  await app.run(() => document.querySelector("[data-data-target=downloadBtn]").click());
  const saved = await app.waitFor(() => document.querySelector("[data-data-target=downloadStatus]").textContent, { timeout: 60000 });
  assert.equal(saved, `Saved to ${join(downloads, "fern-path.sqlite3")}`);
  assert.equal(statSync(inApp(join(downloads, "fern-path.sqlite3"))).mode & 0o777, 0o600);
});

test("a first start in a read-only data folder names the folder", async (t) => {
  await app?.quit();
  app = null;
  wrapper?.remove();
  const config = (h) => join(h, ".config", "com.fernpath.app");
  const ok = await start((h) => [[config(h), "ro"]]);
  if (!ok) return t.skip("needs root and mount namespaces for a tmpfs of the app's own");
  const shown = await app.waitFor(() => document.body?.textContent.includes("DB init failed") && document.body.textContent, { timeout: 60000 });
  assert.match(shown, new RegExp(`^DB init failed: .*the folder ${config(home).replaceAll(".", "\\.")} cannot be written \\(Read-only file system\\)`));
});
