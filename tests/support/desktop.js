// Desktop harness: the real fern-path binary in a real GTK window under Xvfb,
// driven through WebKitWebDriver. One app at a time (run with --test-concurrency=1).
//
//   import { startDesktop } from "../../support/desktop.js";
//   const app = await startDesktop();            // fresh HOME and XDG dirs, window "main" open
//   await app.goto("/robots.txt");               // any path of the built-in files (a quiet page)
//   const rows = await app.run(async (sql) => {  // runs in the page; args cross as JSON
//     const { SqlDatabase } = await import("/js/vendor/shell-bindings.js");
//     return (await SqlDatabase.load("sqlite:fern-path.db")).select(sql);
//   }, "SELECT 1 AS one");
//   const r = await app.attempt(() => window.__FERN_BRIDGE__.invoke("plugin:dialog|confirm"));
//   // r = { ok: false, error: "Command plugin:dialog|confirm not allowed by ACL", errorType: "string" }
//   await app.quit();                            // ends the session, the driver and the app; removes the temp home
//
// startDesktop(options):
//   bin      path of the binary (default $FERN_PATH_BIN, else build/fern-path)
//   home     use this folder as HOME (e.g. a second launch on the same data); quit() leaves it
//   env      extra environment for the app
//   args     extra command-line arguments for the app (after "--automation")
// The app object:
//   driver                  the selenium-webdriver session (find/click/type, etc.)
//   dirs                    { root, home, config, data, cache, downloads } (XDG dirs of the app)
//   run(fn, ...args)        await fn(...args) in the current window's page; throws PageError on rejection
//   attempt(fn, ...args)    same, answering { ok, value } or { ok: false, error, errorType } instead
//   goto(pathOrUrl)         navigate the current window ("/x" is fernpath-app://localhost/x) and wait for load
//   waitFor(fn, opts)       poll a page function until it answers truthy ({ timeout, interval }); its value
//   windows()               labels of the open windows, from their pages' bridge metadata
//   switchTo(label)         make the window with that label current
//   screenshot(file)        save a PNG of the current window (element shots are black under Xvfb)
//   openedUrls()            URLs handed to the desktop's default handler (a recorder is installed)
//   appStderr()             what the app has written to its standard error so far
//   appPid(), appExit()     the app's process id, and a promise of its exit status
//   alive()                 whether the app process still runs
//   quit()                  clean up everything this harness started
// appEnv(app) is the running app's environment, for launching the program again beside it.
// signInAtService(app, service, user, path) signs the app in at the development service and opens `path`.
// signedInHome(prefix) makes a HOME whose token file holds a valid access token, so the
// start-up gate lets the page in with no network call; pass it as `home` (remove it after).
import { spawn, spawnSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Builder } from "selenium-webdriver";

export const ORIGIN = "fernpath-app://localhost";

export class PageError extends Error {
  constructor(reason, errorType) {
    super(typeof reason === "string" ? reason : JSON.stringify(reason));
    this.reason = reason;
    this.errorType = errorType;
  }
}

// Driver process groups still running; ended if this process goes first, so a
// killed test run leaves no Xvfb, driver or app behind.
const liveGroups = new Set();
const killGroups = () => {
  for (const pgid of liveGroups) {
    try {
      process.kill(-pgid, "SIGKILL");
    } catch {
      // gone
    }
  }
  liveGroups.clear();
};
let exitHooked = false;
const hookExit = () => {
  if (exitHooked) return;
  exitHooked = true;
  process.on("exit", killGroups);
  for (const [signal, code] of [["SIGINT", 130], ["SIGTERM", 143], ["SIGHUP", 129]]) {
    process.once(signal, () => {
      killGroups();
      process.exit(code);
    });
  }
};

const freePort = () =>
  new Promise((ok, fail) => {
    const s = createServer();
    s.unref();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });

async function waitForDriver(port, child, timeout = 60000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error("WebKitWebDriver did not start");
}

function prepareHome(root, home) {
  const dirs = {
    root,
    home,
    config: join(home, ".config"),
    data: join(home, ".local", "share"),
    cache: join(home, ".cache"),
    state: join(home, ".local", "state"),
    downloads: join(home, "Downloads"),
    runtime: join(root, "runtime"),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  writeFileSync(join(dirs.config, "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${dirs.downloads}"\n`);

  // A default handler for web, mail and phone addresses that only writes them down.
  const bin = join(root, "bin");
  mkdirSync(bin, { recursive: true });
  const recorder = join(bin, "record-open");
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(root, "opened.log")}'\n`);
  chmodSync(recorder, 0o755);
  const apps = join(dirs.data, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "fern-test-opener.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test Opener\nExec=${recorder} %u\nNoDisplay=true\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n",
  );
  const mimeapps = join(dirs.config, "mimeapps.list");
  if (!existsSync(mimeapps)) {
    writeFileSync(
      mimeapps,
      "[Default Applications]\n" +
        ["http", "https", "mailto", "tel"].map((s) => `x-scheme-handler/${s}=fern-test-opener.desktop\n`).join(""),
    );
  }

  // Runs the app as its child so the harness learns its pid and exit status.
  const wrapper = join(bin, "fern-path");
  writeFileSync(
    wrapper,
    `#!/bin/sh
"$FERN_HARNESS_REAL_BIN" "$@" 2>>'${join(root, "app.stderr")}' &
child=$!
echo $child > '${join(root, "app.pid")}'
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
while :; do wait $child; rc=$?; kill -0 $child 2>/dev/null || break; done
echo $rc > '${join(root, "app.status")}'
exit $rc
`,
  );
  chmodSync(wrapper, 0o755);
  return { dirs, wrapper };
}

let warnedNoWmCheck = false;

export async function startDesktop({ bin, home, env = {}, args = [] } = {}) {
  const realBin = resolve(bin ?? process.env.FERN_PATH_BIN ?? "build/fern-path");
  if (!existsSync(realBin)) throw new Error(`no fern-path binary at ${realBin} (set FERN_PATH_BIN)`);
  const root = mkdtempSync(join(tmpdir(), "fern-desktop-"));
  const { dirs, wrapper } = prepareHome(root, home ?? join(root, "home"));
  const port = await freePort();

  const childEnv = {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DATA_DIRS: "/usr/local/share:/usr/share",
    NO_AT_BRIDGE: "1",
    GDK_BACKEND: "x11",
    FERN_PATH_AUTOMATION: "1",
    FERN_HARNESS_REAL_BIN: realBin,
    ...env,
  };
  // The display gets the window-manager check that every desktop has (see
  // tests/support/wm_check.cpp), built beside the binary (or the build's, for a copy).
  const wmCheck = [realBin, process.env.FERN_PATH_BIN ?? "build/fern-path"]
    .map((b) => join(dirname(resolve(b)), "desktop_wm_check"))
    .find((f) => existsSync(f));
  if (!wmCheck && !warnedNoWmCheck) {
    warnedNoWmCheck = true;
    console.warn(`[desktop harness] no desktop_wm_check beside ${realBin}: every frame will hold up the app's main loop (build that target)`);
  }
  const child = spawn(
    "xvfb-run",
    [
      "-a", "-s", "-screen 0 1600x1000x24", "sh", "-c",
      'if [ -x "$1" ]; then "$1" & fi; exec dbus-run-session -- WebKitWebDriver --port="$2"',
      "sh", wmCheck ?? "", String(port),
    ],
    { env: childEnv, detached: true, stdio: ["ignore", "ignore", "pipe"] },
  );
  hookExit();
  liveGroups.add(child.pid);
  let driverLog = "";
  child.stderr.on("data", (d) => {
    driverLog = (driverLog + d).slice(-20000);
  });
  const stopDriver = () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    liveGroups.delete(child.pid);
  };

  let driver;
  try {
    await waitForDriver(port, child);
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "fern-path",
        "webkitgtk:browserOptions": { binary: wrapper, args: ["--automation", ...args] },
      })
      .build();
    await driver.manage().setTimeouts({ script: 30000, pageLoad: 30000 });
  } catch (err) {
    stopDriver();
    const stderrFile = join(root, "app.stderr");
    const appErr = existsSync(stderrFile) ? readFileSync(stderrFile, "utf8") : "";
    rmSync(root, { recursive: true, force: true });
    throw new Error(`could not start the desktop app: ${err.message}\n${driverLog}\n${appErr}`);
  }

  const pidFile = join(root, "app.pid");
  const statusFile = join(root, "app.status");
  const appPid = () => (existsSync(pidFile) ? Number(readFileSync(pidFile, "utf8")) : null);
  const alive = () => {
    const pid = appPid();
    if (!pid) return false;
    try {
      process.kill(pid, 0);
      return !existsSync(statusFile);
    } catch {
      return false;
    }
  };
  const appExit = async (timeout = 60000) => {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (existsSync(statusFile)) {
        const text = readFileSync(statusFile, "utf8").trim();
        if (text) return Number(text);
      }
      await sleep(100);
    }
    throw new Error("the app did not exit");
  };

  const attempt = async (fn, ...args) => {
    const src = typeof fn === "function" ? fn.toString() : `async () => { ${fn} }`;
    const out = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const args = JSON.parse(arguments[0]);
       const fn = (${src});
       Promise.resolve()
         .then(() => fn(...args))
         .then(
           (value) => done({ ok: true, value: value === undefined ? null : value }),
           (e) => done({ ok: false, error: typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e),
                         errorType: typeof e === "string" ? "string" : e instanceof Error ? "Error" : typeof e }));`,
      JSON.stringify(args),
    );
    return out;
  };
  const run = async (fn, ...args) => {
    const r = await attempt(fn, ...args);
    if (!r.ok) throw new PageError(r.error, r.errorType);
    return r.value;
  };

  const waitFor = async (fn, { timeout = 60000, interval = 100 } = {}, ...args) => {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        last = await run(fn, ...args);
        if (last) return last;
      } catch (err) {
        last = err;
      }
      await sleep(interval);
    }
    throw new Error(`timed out waiting for ${fn}: last ${last instanceof Error ? last.message : JSON.stringify(last)}`);
  };

  const goto = async (where) => {
    const url = /^[a-z][a-z0-9+.-]*:/i.test(where) ? where : ORIGIN + (where.startsWith("/") ? where : `/${where}`);
    await driver.get(url);
    await waitFor(() => document.readyState === "complete");
  };

  const labelOf = () => (window.__FERN_BRIDGE__ ? window.__FERN_BRIDGE__.metadata.currentWindow.label : null);
  const handles = async () => {
    const out = new Map();
    for (const h of await driver.getAllWindowHandles()) {
      try {
        await driver.switchTo().window(h);
        out.set(await driver.executeScript(`return (${labelOf})();`), h);
      } catch {
        // closing while we looked
      }
    }
    return out;
  };
  const windows = async () => {
    const current = await driver.getWindowHandle().catch(() => null);
    const labels = [...(await handles()).keys()];
    if (current) await driver.switchTo().window(current).catch(() => {});
    return labels;
  };
  const switchTo = async (label, { timeout = 60000 } = {}) => {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      const h = (await handles()).get(label);
      if (h) {
        await driver.switchTo().window(h);
        return;
      }
      await sleep(100);
    }
    throw new Error(`no window labelled ${label}`);
  };

  const screenshot = async (file) => writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
  const appStderr = () => {
    const f = join(root, "app.stderr");
    return existsSync(f) ? readFileSync(f, "utf8") : "";
  };
  const openedUrls = () => {
    const f = join(root, "opened.log");
    return existsSync(f) ? readFileSync(f, "utf8").split("\n").filter(Boolean) : [];
  };

  let quitting = null;
  const quit = () =>
    (quitting ??= (async () => {
      try {
        await Promise.race([driver.quit(), sleep(10000, undefined, { ref: false })]);
      } catch {
        // the app may have exited on its own
      }
      stopDriver();
      child.stderr.destroy();
      child.unref();
      await sleep(200);
      const pid = appPid();
      if (pid && alive()) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // gone
        }
      }
      rmSync(root, { recursive: true, force: true });
    })());

  return {
    driver,
    dirs,
    run,
    attempt,
    goto,
    waitFor,
    windows,
    switchTo,
    screenshot,
    openedUrls,
    appStderr,
    appPid,
    appExit,
    alive,
    quit,
    get driverLog() {
      return `${driverLog}\n--- the app's standard error ---\n${appStderr()}`;
    },
  };
}

// The running app's own environment (display, session bus, home), minus the
// driver's switch: what another launch of the program on this desktop gets.
export function appEnv(app) {
  const env = {};
  for (const entry of readFileSync(`/proc/${app.appPid()}/environ`, "utf8").split("\0")) {
    const at = entry.indexOf("=");
    if (at > 0) env[entry.slice(0, at)] = entry.slice(at + 1);
  }
  delete env.FERN_PATH_AUTOMATION;
  return env;
}

const b64url = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");

export function signedInHome(prefix = "fern-signed-in-") {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const dir = join(home, ".local", "share", "com.fernpath.app");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const token = `${b64url({ alg: "none" })}.${b64url({ exp: Math.floor(Date.now() / 1000) + 3600, actor_id: 1 })}.sig`;
  writeFileSync(join(dir, "auth.json"), JSON.stringify({ qvx_token: token }), { mode: 0o600 });
  chmodSync(dir, 0o700);
  return home;
}

/**
 * Signs the running app in at the development service `service` as `user`, as
 * an earlier run would have left it (base URL and auth.json), then opens `path`
 * and waits for its screen. Answers the token pair.
 */
export async function signInAtService(app, service, user, path = "/") {
  const pair = service.issueTokens(user, { ttlSeconds: 3600 });
  await app.goto("/robots.txt");
  await app.run((url) => localStorage.setItem("qvx_base_url", url), service.url);
  mkdirSync(join(app.dirs.data, "com.fernpath.app"), { recursive: true });
  writeFileSync(join(app.dirs.data, "com.fernpath.app", "auth.json"), JSON.stringify({ qvx_token: pair.token, qvx_refresh_token: pair.refresh_token }), { mode: 0o600 });
  await app.goto(path);
  await app.waitFor(() => document.querySelector("#app-nav") && document.querySelector("#main-content h1"), { timeout: 60000 });
  return pair;
}

// Root with mount namespaces only: a wrapper of the binary `realBin` that
// starts it with a tmpfs of its own at each [folder, mount options] of
// `mounts` (e.g. "size=4m", "ro"), seen by the app alone. Answers { bin,
// remove } (remove deletes the wrapper), or null where that cannot be had.
export function tmpfsWrapper(realBin, mounts) {
  const probe = spawnSync("unshare", ["-m", "--propagation", "private", "true"]);
  if (process.getuid?.() !== 0 || probe.status !== 0) return null;
  const dir = mkdtempSync(join(tmpdir(), "fern-tmpfs-bin-"));
  const bin = join(dir, "fern-path");
  const quote = (text) => `'${String(text).replaceAll("'", "'\\''")}'`;
  const mountAll = mounts.map(([folder, options]) => `mkdir -p ${quote(folder)} && mount -t tmpfs -o ${quote(`mode=0700,${options}`)} tmpfs ${quote(folder)}`);
  writeFileSync(bin, `#!/bin/sh
exec unshare -m --propagation private sh -c ${quote(`${mountAll.join(" && ")} && exec "$@"`)} sh ${quote(realBin)} "$@"
`);
  chmodSync(bin, 0o755);
  return { bin, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Fills the folder `folder` of the running app's own tmpfs (as seen from
// inside its mount namespace) to the last byte; answers the filler's path.
export function fillAppFolder(app, folder) {
  const filler = `/proc/${app.appPid()}/root${folder}/filler`;
  const fd = openSync(filler, "w");
  const chunk = Buffer.alloc(16 * 1024, 1);
  try {
    for (;;) writeSync(fd, chunk);
  } catch (err) {
    if (err.code !== "ENOSPC") throw err;
  } finally {
    closeSync(fd);
  }
  return filler;
}

// Answers the app's next native message dialog from the keyboard, "ok",
// "cancel" or "return" (a bare Return, whatever the dialog's default is)
// (tests/support/dialog_answer.cpp, built beside the binary). Start
// it before the click that opens the dialog; resolves once the keys are sent.
export function answerDialog(app, answer, { seconds = 30 } = {}) {
  const helper = join(dirname(resolve(process.env.FERN_PATH_BIN ?? "build/fern-path")), "desktop_dialog_answer");
  if (!existsSync(helper)) return Promise.reject(new Error(`no ${helper}: build the desktop_dialog_answer target`));
  return new Promise((ok, fail) => {
    const child = spawn(helper, [answer, String(seconds)], { env: appEnv(app), stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("error", fail);
    child.on("exit", (code) => (code === 0 ? ok() : fail(new Error(`dialog_answer ${answer} exited ${code}: ${err.trim()}`))));
  });
}

// What the screen tests ask of the page, bound to the app a file starts later
// (`appOf` answers it): the drawn screen, the store, and a navigation that
// resolves once its screen has drawn.
export function pageHelpers(appOf) {
  const sql = (text, bind = []) => appOf().run((t, b) => import("/js/db.js").then((db) => db.dbExec(t, b)), text, bind);
  const exec = (text, bind = []) => appOf().run((t, b) => import("/js/db.js").then((db) => db.dbRun(t, b)), text, bind);
  async function insert(table, row) {
    const keys = Object.keys(row);
    await exec(`INSERT INTO ${table} (${keys.join(", ")}) VALUES (${keys.map(() => "?").join(", ")})`, Object.values(row));
    return (await sql(`SELECT MAX(id) AS id FROM ${table}`))[0].id;
  }
  return {
    sql,
    exec,
    drawn: () =>
      appOf().waitFor(() => {
        const main = document.getElementById("main-content");
        return document.getElementById("app-nav") && main && !main.textContent.includes("Loading…") && location.pathname;
      }, { timeout: 60000 }),
    // As a navigation does, and resolves once that screen's action has finished.
    show: (path) =>
      appOf().run((p) => import("/js/router.js").then((r) => {
        history.pushState(null, "", p);
        return r.dispatch(p);
      }), path),
    insert,
    // This month's budget with a group "Bills" of the given [name, planned] categories.
    async billsThisMonth(categories) {
      const month = await appOf().run(() => import("slabwork-js").then((k) => k.currentMonth()));
      const budget = await insert("budgets", { user_id: 1, month: `${month}-01`, total_income: 0 });
      const group = await insert("category_groups", { name: "Bills", position: 0 });
      const ids = [];
      for (const [name, planned_amount] of categories) {
        ids.push(await insert("budget_categories", { budget_id: budget, category_group_id: group, name, planned_amount }));
      }
      return { month, budget, group, ids };
    },
  };
}
