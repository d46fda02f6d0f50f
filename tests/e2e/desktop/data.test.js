// The Data screen in the real desktop window under Xvfb: the download lands in
// the user's download folder, and an import is staged and swapped in at the reload.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import Database from "better-sqlite3";
import { answerDialog, pageHelpers, signedInHome, startDesktop } from "../../support/desktop.js";
import { companionOfAnotherFile, failsToMigrate, HOSTILE_TRIGGERS_REFUSAL, MIGRATION_FAILURE, withHostileTriggers } from "../../support/import_files.js";


let app = null;
let home = null;
after(async () => {
  await app?.quit();
  if (home) rmSync(home, { recursive: true, force: true });
});

const { drawn: ready, sql, exec: run } = pageHelpers(() => app);
const names = async () => (await sql("SELECT name FROM category_groups ORDER BY id")).map((r) => r.name);

async function openData() {
  await app.run(() => import("/js/router.js").then((r) => r.navigate("/data")));
  await app.waitFor(() => document.querySelector("[data-data-target=downloadBtn]") !== null);
}

// Hands a file to the import card's input as the chooser would, clicks import,
// and gives the question that follows `answer`.
async function importFile(bytes, name, answer = "ok") {
  const answered = answerDialog(app, answer);
  const state = await app.run((b64, fileName) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const input = document.querySelector("[data-data-target=fileInput]");
    const transfer = new DataTransfer();
    transfer.items.add(new File([raw], fileName));
    input.files = transfer.files;
    input.dispatchEvent(new Event("change"));
    const button = document.querySelector("[data-data-target=importBtn]");
    const state = { name: document.querySelector("[data-data-target=fileName]").textContent, enabled: !button.disabled };
    setTimeout(() => button.click(), 0);
    return state;
  }, Buffer.from(bytes).toString("base64"), name);
  await answered;
  return state;
}

const importStatus = () => app.run(() => {
  const button = document.querySelector("[data-data-target=importBtn]");
  return { status: document.querySelector("[data-data-target=importStatus]").textContent, enabled: !button.disabled };
});

test("download into the download folder, then import it back over later changes", async () => {
  home = signedInHome("fern-data-home-");
  // What a run killed mid-download leaves: its part file, a whole copy of the
  // budget. The next start removes it, and only it.
  const downloads = join(home, "Downloads");
  mkdirSync(downloads, { recursive: true });
  const leftover = ".fern-path.sqlite3.0123456789abcdef.part";
  const users = ["fern-path.sqlite3.part", ".notes.txt.part"];
  for (const name of [leftover, ...users]) writeFileSync(join(downloads, name), "a copy");
  app = await startDesktop({ home });
  await ready();
  assert.deepEqual(readdirSync(downloads).sort(), [...users].sort());
  const dbDir = join(app.dirs.config, "com.fernpath.app");

  await run("INSERT INTO category_groups (name) VALUES (?)", ["In the backup"]);
  await openData();
  await app.run(() => document.querySelector("[data-data-target=downloadBtn]").click());
  const file = join(app.dirs.downloads, "fern-path.sqlite3");
  await app.waitFor(() => document.querySelector("[data-data-target=downloadBtn]").textContent === "Download fern-path.sqlite3");
  const deadline = Date.now() + 60000;
  while (!existsSync(file) && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 100));
  assert.ok(existsSync(file), `downloads: ${readdirSync(app.dirs.downloads).join(", ")}`);
  // The download may still be finishing its write.
  let backup;
  for (;;) {
    backup = readFileSync(file);
    try {
      const db = new Database(backup);
      assert.deepEqual(db.prepare("SELECT name FROM category_groups").pluck().all(), ["In the backup"]);
      db.close();
      break;
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((ok) => setTimeout(ok, 200));
    }
  }
  assert.deepEqual(readdirSync(dbDir).filter((f) => f.startsWith("export-")), [], "no export copy left behind");
  assert.equal(statSync(file).mode & 0o777, 0o600, "the backup is the user's alone");
  // The screen says where the file went.
  assert.equal(await app.waitFor(() => document.querySelector("[data-data-target=downloadStatus]").textContent),
    `Saved to ${file}`);

  // Cancelling the question leaves the data, the card and the store as they were.
  await run("INSERT INTO category_groups (name) VALUES (?)", ["Not in the backup"]);
  await importFile(backup, "fern-path.sqlite3", "cancel");
  await app.waitFor(() => !document.querySelector("[data-data-target=importBtn]").disabled);
  assert.deepEqual(await importStatus(), { status: "", enabled: true });
  assert.equal(existsSync(join(dbDir, "pending_import.db")), false);
  assert.deepEqual(await names(), ["In the backup", "Not in the backup"]);

  // A file whose triggers would rewrite the user's inserts: refused with its
  // reason; after a reload the rows are there and the next insert keeps them.
  await importFile(withHostileTriggers(), "hostile.sqlite3");
  const hostile = await app.waitFor(() => {
    const t = document.querySelector("[data-data-target=importStatus]").textContent;
    return t.startsWith("Error: ") && t;
  });
  assert.match(hostile, HOSTILE_TRIGGERS_REFUSAL);
  assert.equal(existsSync(join(dbDir, "pending_import.db")), false);
  await app.goto("/");
  await ready();
  await run("INSERT INTO category_groups (name) VALUES (?)", ["Mine since"]);
  assert.deepEqual(await names(), ["In the backup", "Not in the backup", "Mine since"]);
  await run("DELETE FROM category_groups WHERE name <> ?", ["In the backup"]);
  await openData();

  // A file that is not a database: refused, nothing staged.
  assert.deepEqual(await importFile(Buffer.from("not a database ".repeat(40)), "notes.db"), { name: "notes.db", enabled: true });
  const refused = await app.waitFor(() => {
    const t = document.querySelector("[data-data-target=importStatus]").textContent;
    return t.startsWith("Error: ") && t;
  });
  assert.match(refused, /SQLite/);
  assert.equal(existsSync(join(dbDir, "pending_import.db")), false);

  // Later changes, then the backup: the page reloads at "/" with the backup's data.
  await run("DELETE FROM category_groups");
  await run("INSERT INTO category_groups (name) VALUES (?)", ["After the backup"]);
  await importFile(backup, "fern-path.sqlite3");
  await app.waitFor(() => location.pathname === "/" && document.getElementById("app-nav") &&
    !document.getElementById("main-content").textContent.includes("Loading…"), { timeout: 60000 });
  assert.deepEqual(await names(), ["In the backup"]);
  assert.equal(existsSync(join(dbDir, "pending_import.db")), false, "the staged file was swapped in");

  // A new start opens the imported data too.
  await app.goto("/");
  await ready();
  assert.deepEqual(await names(), ["In the backup"]);

  // A file that passes the checks but cannot migrate: the start after the
  // reload runs on the data it had and says that the import was refused.
  await openData();
  await importFile(failsToMigrate(), "old-backup.sqlite3");
  const notice = await app.waitFor(() => location.pathname === "/" && document.getElementById("app-nav") &&
    document.getElementById("flash-container").textContent, { timeout: 60000 });
  assert.match(notice, /The import was refused; your previous data is still in use\./);
  assert.match(notice, MIGRATION_FAILURE);
  assert.deepEqual(await names(), ["In the backup"]);
  assert.ok(existsSync(join(dbDir, "refused_import.db")));

  // An empty file under the staged name (not one the app staged): the start
  // keeps the data and says why on the screen.
  writeFileSync(join(dbDir, "pending_import.db"), "");
  await app.goto("/");
  const unusable = await app.waitFor(() => document.getElementById("app-nav") &&
    document.getElementById("flash-container").textContent, { timeout: 60000 });
  assert.match(unusable, /The import was refused; your previous data is still in use\./);
  assert.match(unusable, /the file waiting to be imported cannot be used: the file is too short to be an SQLite database/);
  assert.deepEqual(await names(), ["In the backup"]);
  assert.equal(existsSync(join(dbDir, "pending_import.db")), false);
});

test("an entry at the staged name that is no regular file, or companions of another database, leave the data in use and the screen says so", async () => {
  if (!app) {
    home = signedInHome("fern-data-home-");
    app = await startDesktop({ home });
    await ready();
  }
  const dbDir = join(app.dirs.config, "com.fernpath.app");
  const pending = join(dbDir, "pending_import.db");
  const refused = join(dbDir, "refused_import.db");
  const outside = join(home, "elsewhere.db");
  writeFileSync(outside, "theirs");
  await run("DELETE FROM category_groups");
  const mine = Array.from({ length: 30 }, (_, i) => `Mine ${i + 1}`);
  for (const name of mine) await run("INSERT INTO category_groups (name) VALUES (?)", [name]);
  const flash = () => app.waitFor(() => document.getElementById("app-nav") &&
    !document.getElementById("main-content").textContent.includes("Loading…") &&
    document.getElementById("flash-container").textContent, { timeout: 60000 });

  // [what, how it gets there, what the refused name then holds]
  const cases = [
    ["a fifo", () => spawnSync("mkfifo", [pending]), "isFIFO"],
    ["a link out of the folder", () => symlinkSync(outside, pending), "isSymbolicLink"],
    ["a dangling link", () => symlinkSync(join(home, "gone.db"), pending), "isSymbolicLink"],
    ["a link to a device", () => symlinkSync("/dev/zero", pending), "isSymbolicLink"],
  ];
  for (const [what, place, kind] of cases) {
    place();
    await app.goto("/");
    const notice = await flash();
    assert.match(notice, /The import was refused; your previous data is still in use\./, what);
    assert.match(notice, /cannot be read \(.*not a regular file\)/, what);
    assert.deepEqual(await names(), mine, what);
    assert.equal(existsSync(pending), false, what);
    assert.equal(lstatSync(refused)[kind](), true, what);
  }
  assert.equal(readFileSync(outside, "utf8"), "theirs");

  // The store closed as at an exit, then another database's WAL beside it.
  await app.run(() => import("/js/vendor/shell-bindings.js").then((m) => m.SqlDatabase.get("sqlite:fern-path.db").close()));
  writeFileSync(join(dbDir, "fern-path.db-wal"), companionOfAnotherFile("-wal"));
  await app.goto("/");
  assert.match(await flash(), /did not belong to it were set aside at .*foreign_companion-wal; the data in use is .*fern-path\.db/);
  assert.deepEqual(await names(), mine);
  await app.goto("/");
  await ready();
  assert.equal(await app.run(() => document.getElementById("flash-container").textContent), "");
  assert.deepEqual(await names(), mine);
});
