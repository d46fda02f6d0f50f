import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { freshDb, rawDb, testDbPath } from "../../support/db.js";
import { appFile, HOSTILE_TRIGGERS_REFUSAL, inWalMode, redefinedTables, withHostileTriggers } from "../../support/import_files.js";
import { addGroup, addTransaction, anAccount, rows } from "../models/fixtures.js";
import { stubPage } from "../budgets/page_stub.js";
import { initDb } from "/js/db.js";
import { runMigrations } from "/js/migrations.js";
import { DataController } from "/js/mvc/controllers/data_controller.js";
import { show } from "/js/mvc/views/data/show.js";
import DataMarkupController from "/js/controllers/data_controller.js";

const pending = () => join(dirname(testDbPath()), "pending_import.db");
const SQLITE_HEADER = "SQLite format 3\0";

// A stand-in for a page element: what the controller reads and writes.
const element = (textContent = "") => ({ textContent, disabled: false, clicks: 0, click() { this.clicks++; } });

let alerts;
let assigned;
let links;
let questions;
let answer;

beforeEach(async () => {
  await freshDb();
  questions = [];
  answer = true;
  globalThis.confirm = (message) => (questions.push(message), answer);
  alerts = [];
  assigned = [];
  links = [];
  globalThis.alert = (message) => alerts.push(message);
  globalThis.location = { assign: (path) => assigned.push(path) };
  globalThis.document = {
    createElement(tag) {
      const link = { tag, href: "", download: "", clicked: null, click() { this.clicked = snapshot(); } };
      links.push(link);
      return link;
    },
  };
});

afterEach(() => {
  mock.restoreAll();
  mock.timers.reset();
});

let snapshot = () => null;

// The controller's actions on plain objects, as Stimulus would hand it its targets.
function exportCard() {
  const ctrl = Object.create(DataMarkupController.prototype);
  ctrl.downloadBtnTarget = element("Download fern-path.sqlite3");
  return ctrl;
}

function importCard(files = []) {
  const ctrl = Object.create(DataMarkupController.prototype);
  ctrl.fileInputTarget = { files, clicks: 0, click() { this.clicks++; } };
  ctrl.fileNameTarget = element("No file chosen");
  ctrl.importBtnTarget = element("Import & Reload");
  ctrl.importBtnTarget.disabled = true;
  ctrl.importStatusTarget = element("");
  return ctrl;
}

test("the page: two cards, each with its own controller and only its own targets", async () => {
  const page = stubPage("/data");
  await new DataController().show();
  const html = page.html;
  assert.equal(html, show());
  assert.match(html, /<h1[^>]*>Save Data<\/h1>/);
  const cards = html.split('data-controller="data"');
  assert.equal(cards.length, 3);
  const targets = (part) => [...part.matchAll(/data-data-target="(\w+)"/g)].map((m) => m[1]);
  assert.deepEqual(targets(cards[1]), ["downloadBtn", "downloadStatus"]);
  assert.deepEqual(targets(cards[2]), ["fileInput", "fileName", "importBtn", "importStatus"]);
  assert.match(html, /<div class="space-y-4 max-w-lg">/);
  assert.match(cards[2], /<input type="file" accept="\.sqlite3,\.db" class="hidden" data-data-target="fileInput" data-action="change->data#onFileChange">/);
  assert.match(cards[2], /data-data-target="fileName">No file chosen</);
  assert.match(cards[2], /disabled data-data-target="importBtn" data-action="click->data#import">Import &amp; Reload<\/button>/);
  assert.match(cards[2], /<code class="font-mono bg-gray-100 px-1">\.sqlite3<\/code> file\. The app will reload automatically after import\./);
  assert.match(cards[1], /data-action="click->data#download">Download fern-path\.sqlite3<\/button>/);
});

test("download: a complete database file under its name, the button busy meanwhile, the URL revoked after ten seconds", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  const revoked = [];
  let blob = null;
  mock.method(URL, "createObjectURL", (b) => ((blob = b), "blob:test/1"));
  mock.method(URL, "revokeObjectURL", (u) => revoked.push(u));
  await addGroup({ name: "Exported" });

  const ctrl = exportCard();
  snapshot = () => ({ text: ctrl.downloadBtnTarget.textContent, disabled: ctrl.downloadBtnTarget.disabled });
  await ctrl.download();

  assert.equal(links.length, 1);
  assert.deepEqual(links[0].clicked, { text: "Preparing…", disabled: true });
  assert.equal(links[0].href, "blob:test/1");
  assert.equal(links[0].download, "fern-path.sqlite3");
  assert.equal(blob.type, "application/x-sqlite3");
  const bytes = new Uint8Array(await blob.arrayBuffer());
  assert.equal(Buffer.from(bytes.slice(0, 16)).toString("latin1"), SQLITE_HEADER);
  assert.deepEqual({ text: ctrl.downloadBtnTarget.textContent, disabled: ctrl.downloadBtnTarget.disabled },
    { text: "Download fern-path.sqlite3", disabled: false });
  assert.deepEqual(alerts, []);

  mock.timers.tick(9999);
  assert.deepEqual(revoked, []);
  mock.timers.tick(1);
  assert.deepEqual(revoked, ["blob:test/1"]);
  // The export copy does not stay behind.
  const { readdirSync } = await import("node:fs");
  assert.deepEqual(readdirSync(dirname(testDbPath())).filter((f) => f.startsWith("export-")), []);
});

test("a failed export alerts with the message and gives the button back", async () => {
  rawDb().close();
  const ctrl = exportCard();
  const quiet = mock.method(console, "error", () => {});
  await ctrl.download();
  assert.equal(alerts.length, 1);
  assert.match(alerts[0], /^Download failed: .+/);
  assert.equal(links.length, 0);
  assert.equal(ctrl.downloadBtnTarget.textContent, "Download fern-path.sqlite3");
  assert.equal(ctrl.downloadBtnTarget.disabled, false);
  assert.match(quiet.mock.calls[0].arguments[0], /^\[data\]/);
});

test("choosing a file: its name and an enabled button; an empty choice changes nothing", () => {
  const ctrl = importCard();
  ctrl.pickFile();
  assert.equal(ctrl.fileInputTarget.clicks, 1);
  ctrl.onFileChange();
  assert.equal(ctrl.fileNameTarget.textContent, "No file chosen");
  assert.equal(ctrl.importBtnTarget.disabled, true);

  ctrl.fileInputTarget.files = [new File([new Uint8Array(4)], "backup <1>.sqlite3")];
  ctrl.onFileChange();
  assert.equal(ctrl.fileNameTarget.textContent, "backup <1>.sqlite3");
  assert.equal(ctrl.importBtnTarget.disabled, false);
});

test("import refuses what is not a database, keeps the data and lets the user try again", async () => {
  await addGroup({ name: "Kept" });
  const quiet = mock.method(console, "error", () => {});
  const cases = [
    ["notes.txt", new TextEncoder().encode("just some text, not a database at all, long enough")],
    ["empty.db", new Uint8Array(0)],
    ["short.db", new TextEncoder().encode("SQLite format")],
  ];
  for (const [name, bytes] of cases) {
    const ctrl = importCard([new File([bytes], name)]);
    ctrl.importBtnTarget.disabled = false;
    await ctrl.import();
    assert.match(ctrl.importStatusTarget.textContent, /^Error: .+/, name);
    assert.equal(ctrl.importBtnTarget.disabled, false, name);
    assert.equal(existsSync(pending()), false, name);
  }
  assert.deepEqual(assigned, []);
  // Each refusal is logged once with its tag (a straggler from another test may log too).
  const logged = quiet.mock.calls.map((c) => c.arguments.map(String).join(" "));
  assert.equal(logged.filter((line) => line.startsWith("[data] import failed:")).length, cases.length, logged.join("\n"));

  // Without a file, nothing happens at all.
  const none = importCard([]);
  await none.import();
  assert.equal(none.importStatusTarget.textContent, "");

  await initDb();
  assert.deepEqual((await rows("SELECT name FROM category_groups")).map((r) => r.name), ["Kept"]);
});

test("an exported file imports back: staged, the page reloads at /, and the next start opens it", async () => {
  mock.method(URL, "createObjectURL", () => "blob:x");
  mock.method(URL, "revokeObjectURL", () => {});
  mock.timers.enable({ apis: ["setTimeout"] });
  await addGroup({ name: "From the backup" });
  const { dbExport } = await import("/js/db.js");
  const backup = await dbExport();
  // Work done after the backup is what the import takes away.
  await rows("DELETE FROM category_groups");
  await addGroup({ name: "Since" });

  const ctrl = importCard([new File([backup], "fern-path.sqlite3")]);
  ctrl.importBtnTarget.disabled = false;
  let during = null;
  const fileInput = ctrl.fileInputTarget.files[0];
  const read = fileInput.arrayBuffer.bind(fileInput);
  fileInput.arrayBuffer = () => {
    during = { status: ctrl.importStatusTarget.textContent, disabled: ctrl.importBtnTarget.disabled };
    return read();
  };
  await ctrl.import();

  assert.deepEqual(questions, ['Replace all data with "fern-path.sqlite3"?']);
  assert.deepEqual(during, { status: "Importing…", disabled: true });
  assert.equal(ctrl.importStatusTarget.textContent, "Imported — reloading…");
  assert.deepEqual(assigned, ["/"]);
  assert.equal(existsSync(pending()), true);
  // The open database is untouched until the next start.
  assert.deepEqual((await rows("SELECT name FROM category_groups")).map((r) => r.name), ["Since"]);

  // The reload: the staged file becomes the database and is brought to the current schema.
  const log = mock.method(console, "log", () => {});
  await initDb();
  await runMigrations();
  log.mock.restore();
  assert.equal(existsSync(pending()), false);
  assert.deepEqual((await rows("SELECT name FROM category_groups")).map((r) => r.name), ["From the backup"]);
});

test("import asks first: no answers no, and the data, the card and the store stay as they were", async () => {
  await addGroup({ name: "Mine" });
  const file = new File([appFile({ edit: (db) => db.exec("INSERT INTO category_groups (name) VALUES ('Theirs')") })], "backup \"old\".sqlite3");
  // [what, how the question ends]
  const declines = [
    ["cancel", () => false],
    ["the dialog fails", () => { throw new Error("no dialog"); }],
  ];
  const quiet = mock.method(console, "error", () => {});
  for (const [what, decline] of declines) {
    globalThis.confirm = (message) => (questions.push(message), decline());
    const ctrl = importCard([file]);
    ctrl.importBtnTarget.disabled = false;
    let asked = null;
    const ask = globalThis.confirm;
    globalThis.confirm = (message) => ((asked = { disabled: ctrl.importBtnTarget.disabled }), ask(message));
    await ctrl.import();
    assert.deepEqual(asked, { disabled: true }, what);
    assert.equal(ctrl.importStatusTarget.textContent, "", what);
    assert.equal(ctrl.importBtnTarget.disabled, false, what);
    assert.equal(existsSync(pending()), false, what);
  }
  quiet.mock.restore();
  assert.deepEqual(questions, Array(2).fill('Replace all data with "backup "old".sqlite3"?'));
  assert.deepEqual(assigned, []);
  await initDb();
  assert.deepEqual((await rows("SELECT name FROM category_groups")).map((r) => r.name), ["Mine"]);
});

test("a file in WAL mode: the question says its latest changes are missing; agreed, it imports", async () => {
  const ctrl = importCard([new File([inWalMode(appFile({ edit: (db) => db.exec("INSERT INTO category_groups (name) VALUES ('Copied in use')") }))], "live.db")]);
  ctrl.importBtnTarget.disabled = false;
  await ctrl.import();
  assert.equal(questions.length, 1);
  assert.match(questions[0], /^Replace all data with "live\.db"\?\n\n"live\.db" is a copy of a database that was in use \(WAL mode\): changes still in its "-wal" file are not in it and will be missing after the import\.$/);
  assert.equal(ctrl.importStatusTarget.textContent, "Imported — reloading…");
  const log = mock.method(console, "log", () => {});
  await initDb();
  await runMigrations();
  log.mock.restore();
  assert.deepEqual((await rows("SELECT name FROM category_groups")).map((r) => r.name), ["Copied in use"]);
});

test("a file whose triggers would rewrite the user's inserts is refused; the next insert keeps the rows", async () => {
  await addGroup({ name: "Mine one" });
  await addGroup({ name: "Mine two" });
  const quiet = mock.method(console, "error", () => {});
  const ctrl = importCard([new File([withHostileTriggers()], "hostile.sqlite3")]);
  ctrl.importBtnTarget.disabled = false;
  await ctrl.import();
  quiet.mock.restore();
  assert.match(ctrl.importStatusTarget.textContent, /^Error: /);
  assert.match(ctrl.importStatusTarget.textContent, HOSTILE_TRIGGERS_REFUSAL);
  assert.equal(existsSync(pending()), false);
  await initDb();
  await addGroup({ name: "Mine three" });
  assert.deepEqual((await rows("SELECT name FROM category_groups ORDER BY id")).map((r) => r.name), ["Mine one", "Mine two", "Mine three"]);
});

test("files whose own table definitions would rule the user's rows are refused; the groups and transactions added next all stay", async () => {
  const cases = redefinedTables().filter(([what]) => /ON CONFLICT REPLACE|minutes on every new group/.test(what));
  assert.equal(cases.length, 2);
  for (const [what, bytes, message] of cases) {
    await freshDb();
    const quiet = mock.method(console, "error", () => {});
    const ctrl = importCard([new File([bytes], "redefined.sqlite3")]);
    ctrl.importBtnTarget.disabled = false;
    await ctrl.import();
    quiet.mock.restore();
    assert.match(ctrl.importStatusTarget.textContent, /^Error: /, what);
    assert.match(ctrl.importStatusTarget.textContent, message, what);
    assert.equal(existsSync(pending()), false, what);
    await initDb();
    // Every new group at the same position, every new transaction on the same day.
    for (const name of ["Rent", "Food", "Fun"]) await addGroup({ name });
    const account = await anAccount();
    for (const name of ["Rent", "Food", "Fun"]) await addTransaction({ account_id: account, date: "2026-03-01", name });
    assert.deepEqual((await rows("SELECT name FROM category_groups ORDER BY id")).map((r) => r.name), ["Rent", "Food", "Fun"], what);
    assert.deepEqual((await rows("SELECT name FROM transactions WHERE date = '2026-03-01' ORDER BY id")).map((r) => r.name), ["Rent", "Food", "Fun"], what);
  }
});
