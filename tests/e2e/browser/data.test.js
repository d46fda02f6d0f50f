// The Data screen in headless Chromium on the WASM store: a real download of the
// database file, imported back through the file chooser, applied at the reload.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import Database from "better-sqlite3";
import { withPage, closeAll, openApp as open, pageSql as sql, pageRun as run } from "../../support/browser.js";
import { appFile, HOSTILE_TRIGGERS_REFUSAL, withHostileTriggers } from "../../support/import_files.js";

after(closeAll);

const tmp = mkdtempSync(join(tmpdir(), "fern-data-screen-"));
after(() => rmSync(tmp, { recursive: true, force: true }));

const groupNames = async (page) => (await sql(page, "SELECT name FROM category_groups ORDER BY id")).map((r) => r.name);

const exportCard = (page) => page.locator('[data-controller="data"]', { has: page.locator("[data-data-target=downloadBtn]") });
const importCard = (page) => page.locator('[data-controller="data"]', { has: page.locator("[data-data-target=importBtn]") });

// Answers every question of the page with `answers()` (true: OK); the questions asked.
function answerQuestions(page, answers = () => true) {
  const asked = [];
  page.on("dialog", async (dialog) => {
    asked.push(`${dialog.type()}: ${dialog.message()}`);
    if (answers()) await dialog.accept();
    else await dialog.dismiss();
  });
  return asked;
}

// Resolves once `count` questions have been asked: a dialog's event may come after the click returns.
async function questionsAsked(asked, count = 1) {
  while (asked.length < count) await new Promise((ok) => setTimeout(ok, 20));
  return asked;
}

// Picks a file through the "Choose File" button and the chooser it opens.
async function choose(page, path) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("text=Choose File")]);
  assert.equal(chooser.isMultiple(), false);
  await chooser.setFiles(path);
}

test("download the database, import it back over later changes, and find it after the reload", async () => {
  await withPage(async ({ page, url, logs }) => {
    const asked = answerQuestions(page);
    await open(page, url, "/data");
    assert.equal(await page.textContent("h1"), "Save Data");
    await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Kept in the backup"]);
    await run(page, "INSERT INTO transactions (account_id, amount, date, name) VALUES (1, 42.5, '2024-05-06', 'Café ☕')");

    // The import button waits for a file.
    const importBtn = importCard(page).locator("[data-data-target=importBtn]");
    assert.equal(await importBtn.isDisabled(), true);
    assert.equal(await importCard(page).locator("[data-data-target=fileName]").textContent(), "No file chosen");
    assert.equal(await importBtn.textContent(), "Import & Reload");

    // Download: a real file named fern-path.sqlite3 holding the data.
    const downloadBtn = exportCard(page).locator("[data-data-target=downloadBtn]");
    const [download] = await Promise.all([page.waitForEvent("download"), downloadBtn.click()]);
    assert.equal(download.suggestedFilename(), "fern-path.sqlite3");
    const file = join(tmp, "fern-path.sqlite3");
    await download.saveAs(file);
    await page.waitForFunction(() => {
      const b = document.querySelector("[data-data-target=downloadBtn]");
      return b.textContent === "Download fern-path.sqlite3" && !b.disabled;
    });
    const copy = new Database(file, { readonly: true });
    assert.equal(copy.pragma("integrity_check", { simple: true }), "ok");
    assert.deepEqual(copy.prepare("SELECT name FROM category_groups").pluck().all(), ["Kept in the backup"]);
    copy.close();

    // Later changes, which the import takes back.
    await run(page, "DELETE FROM category_groups");
    await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Made after the backup"]);

    await choose(page, file);
    assert.equal(await importCard(page).locator("[data-data-target=fileName]").textContent(), "fern-path.sqlite3");
    assert.equal(await importBtn.isDisabled(), false);

    // Watch the status line through the import; the reload then lands on "/".
    await page.evaluate(() => {
      const status = document.querySelector("[data-data-target=importStatus]");
      sessionStorage.setItem("statuses", "[]");
      new MutationObserver(() => {
        const seen = JSON.parse(sessionStorage.getItem("statuses"));
        seen.push(status.textContent);
        sessionStorage.setItem("statuses", JSON.stringify(seen));
      }).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await Promise.all([page.waitForURL(url("/")), importBtn.click()]);
    await page.waitForSelector("#app-nav");
    assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem("statuses"))),
      ["Importing…", "Imported — reloading…"]);
    assert.deepEqual(asked, ['confirm: Replace all data with "fern-path.sqlite3"?']);
    await page.waitForFunction(() => !document.querySelector("#main-content")?.textContent.includes("Loading…"));
    assert.deepEqual(await groupNames(page), ["Kept in the backup"]);
    assert.deepEqual(await sql(page, "SELECT name, amount FROM transactions"), [{ name: "Café ☕", amount: 42.5 }]);

    // And it stays the database on the next visit too.
    await open(page, url, "/");
    assert.deepEqual(await groupNames(page), ["Kept in the backup"]);
    assert.ok(!logs.some((l) => l.startsWith("pageerror")), logs.join("\n"));
  });
});

test("a file that is not a database is refused with its reason; the data stays", async () => {
  await withPage(async ({ page, url }) => {
    answerQuestions(page);
    await open(page, url, "/data");
    await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Still here"]);
    const junk = join(tmp, "budget.db");
    writeFileSync(junk, "date,amount\n2024-01-01,5\n".repeat(50));

    await choose(page, junk);
    const importBtn = importCard(page).locator("[data-data-target=importBtn]");
    await importBtn.click();
    const status = importCard(page).locator("[data-data-target=importStatus]");
    await page.waitForFunction(() => document.querySelector("[data-data-target=importStatus]").textContent.startsWith("Error: "));
    assert.match(await status.textContent(), /^Error: .*not an SQLite database/);
    assert.equal(await importBtn.isDisabled(), false);
    assert.equal(new URL(page.url()).pathname, "/data");

    await page.reload();
    await page.waitForSelector("#app-nav");
    assert.deepEqual(await groupNames(page), ["Still here"]);
  });
});

test("a file exported by the other target's store imports here with the same data", async () => {
  // Made the way the desktop and Node stores make theirs: migrated SQLite with VACUUM INTO.
  const { migrations } = await import("/js/migrations.js");
  const source = new Database(join(tmp, "desktop.db"));
  for (const m of migrations) {
    source.exec(m.up);
    source.prepare("INSERT INTO schema_migrations (version) VALUES (?)").run(m.version);
  }
  source.exec("INSERT INTO category_groups (name, position) VALUES ('From the desktop', 3)");
  const exported = join(tmp, "desktop-export.sqlite3");
  source.prepare("VACUUM INTO ?").run(exported);
  source.close();

  await withPage(async ({ page, url }) => {
    answerQuestions(page);
    await open(page, url, "/data");
    await choose(page, exported);
    await Promise.all([page.waitForURL(url("/")), importCard(page).locator("[data-data-target=importBtn]").click()]);
    await page.waitForSelector("#app-nav");
    assert.deepEqual(await sql(page, "SELECT name, position FROM category_groups"), [{ name: "From the desktop", position: 3 }]);

    // And back: the browser's export opens as a plain SQLite file with the same rows.
    const bytes = await page.evaluate(() => import("/js/db.js").then(async (db) => [...(await db.dbExport())]));
    const back = join(tmp, "browser-export.sqlite3");
    writeFileSync(back, Uint8Array.from(bytes));
    const db = new Database(back, { readonly: true });
    assert.deepEqual(db.prepare("SELECT name, position FROM category_groups").all(), [{ name: "From the desktop", position: 3 }]);
    db.close();
    assert.ok(readFileSync(back).subarray(0, 16).toString("latin1") === "SQLite format 3\0");
  });
});

test("cancelling the question keeps everything; a file with hostile triggers is refused and the rows survive the next insert", async () => {
  let answer = false;
  await withPage(async ({ page, url }) => {
    const asked = answerQuestions(page, () => answer);
    await open(page, url, "/data");
    await run(page, "INSERT INTO category_groups (name) VALUES (?), (?)", ["Mine one", "Mine two"]);
    const theirs = join(tmp, "theirs.sqlite3");
    writeFileSync(theirs, appFile({ edit: (db) => db.exec("INSERT INTO category_groups (name) VALUES ('Theirs')") }));
    const importBtn = importCard(page).locator("[data-data-target=importBtn]");
    const status = importCard(page).locator("[data-data-target=importStatus]");

    await choose(page, theirs);
    await importBtn.click();
    assert.deepEqual(await questionsAsked(asked), ['confirm: Replace all data with "theirs.sqlite3"?']);
    await page.waitForFunction(() => !document.querySelector("[data-data-target=importBtn]").disabled);
    assert.equal(await status.textContent(), "");
    await page.reload();
    await page.waitForSelector("#app-nav");
    assert.deepEqual(await groupNames(page), ["Mine one", "Mine two"]);

    answer = true;
    const hostile = join(tmp, "hostile.sqlite3");
    writeFileSync(hostile, withHostileTriggers());
    await open(page, url, "/data");
    await choose(page, hostile);
    await importCard(page).locator("[data-data-target=importBtn]").click();
    await page.waitForFunction(() => document.querySelector("[data-data-target=importStatus]").textContent.startsWith("Error: "));
    assert.match(await importCard(page).locator("[data-data-target=importStatus]").textContent(), HOSTILE_TRIGGERS_REFUSAL);
    await page.reload();
    await page.waitForSelector("#app-nav");
    await run(page, "INSERT INTO category_groups (name) VALUES (?)", ["Mine since"]);
    assert.deepEqual(await groupNames(page), ["Mine one", "Mine two", "Mine since"]);
  });
});
