// The budgeting screens in the real desktop window under Xvfb. The app's
// configuration folder (the database's) is a small tmpfs of its own, mounted in
// a private mount namespace, so a test can fill the disk under a running app.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, unlinkSync, writeFileSync, openSync, writeSync, closeSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { signedInHome, startDesktop } from "../../support/desktop.js";

let app = null;
let home = null;
let wrapDir = null;
let dbDir = null;
let ownDisk = false;

// Root with mount namespaces: the database folder becomes a 4 MiB tmpfs seen by the app alone.
function tmpfsWrapper(realBin, dir) {
  const probe = spawnSync("unshare", ["-m", "--propagation", "private", "true"]);
  if (process.getuid?.() !== 0 || probe.status !== 0) return null;
  wrapDir = mkdtempSync(join(tmpdir(), "fern-tmpfs-bin-"));
  const wrapper = join(wrapDir, "fern-path");
  writeFileSync(wrapper, `#!/bin/sh
exec unshare -m --propagation private sh -c 'mkdir -p "$1" && mount -t tmpfs -o size=4m,mode=0700 tmpfs "$1" && shift && exec "$@"' \\
  sh '${dir}' '${realBin}' "$@"
`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

before(async () => {
  home = signedInHome("fern-screens-home-");
  dbDir = join(home, ".config", "com.fernpath.app");
  const realBin = resolve(process.env.FERN_PATH_BIN ?? "build/fern-path");
  const wrapper = tmpfsWrapper(realBin, dbDir);
  ownDisk = wrapper !== null;
  app = await startDesktop({ home, bin: wrapper ?? realBin });
  await drawn();
});
after(async () => {
  await app?.quit();
  for (const dir of [home, wrapDir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const drawn = () => app.waitFor(() => {
  const main = document.getElementById("main-content");
  return document.getElementById("app-nav") && main && !main.textContent.includes("Loading…") && location.pathname;
}, { timeout: 20000 });
const sql = (text, bind = []) => app.run((t, b) => import("/js/db.js").then((db) => db.dbExec(t, b)), text, bind);
const go = (path) => app.run((p) => import("/js/router.js").then((r) => r.navigate(p)), path);

// Fills the app's tmpfs to the last byte, as seen from inside its namespace; answers the filler's path.
function fillDisk() {
  const filler = `/proc/${app.appPid()}/root${dbDir}/filler`;
  const fd = openSync(filler, "w");
  const chunk = Buffer.alloc(64 * 1024, 1);
  try {
    for (;;) writeSync(fd, chunk);
  } catch (err) {
    if (err.code !== "ENOSPC") throw err;
  } finally {
    closeSync(fd);
  }
  return filler;
}

test("a save on a full disk says so with the store's message and keeps the form; it saves once there is room", async (t) => {
  if (!ownDisk) return t.skip("needs root and mount namespaces for a tmpfs of the app's own");
  await go("/transactions/new");
  await app.waitFor(() => document.getElementById("new-transaction-form"));
  await app.run(() => {
    const form = document.getElementById("new-transaction-form");
    form.elements.name.value = "Coffee <beans>";
    form.elements.amount.value = "4.50";
    form.elements.notes.value = "kept";
  });

  const filler = fillDisk();
  await app.run(() => document.querySelector("#new-transaction-form [type=submit]").click());
  const shown = await app.waitFor(() => {
    const form = document.getElementById("new-transaction-form");
    const line = form?.querySelector("[data-save-error]");
    return line && { line: line.textContent, path: location.pathname,
      fields: [form.elements.name.value, form.elements.amount.value, form.elements.notes.value] };
  });
  assert.match(shown.line, /^Save failed: .*database or disk is full/);
  assert.deepEqual(shown, { ...shown, path: "/transactions/new", fields: ["Coffee <beans>", "4.50", "kept"] });

  unlinkSync(filler);
  await app.run(() => document.querySelector("#new-transaction-form [type=submit]").click());
  await app.waitFor(() => location.pathname === "/transactions");
  assert.deepEqual(await sql("SELECT name, amount FROM transactions"), [{ name: "Coffee <beans>", amount: 4.5 }]);
});
