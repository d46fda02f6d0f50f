// The app started while another account holds its loopback port: it says so
// once on standard error, and a bank that needs the browser is not sent there,
// where the other program's page would stand in for the bank's sign-in.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { signInAtService, startDesktop } from "../../support/desktop.js";
import { serviceForFile } from "../../support/dev_service.js";
import { holdPort } from "../../support/link_leaks.js";

let app;
let holder;
const { service, user } = await serviceForFile({ email: "desk-port@example.com", balanceCents: 100000 });

before(async () => {
  holder = await holdPort(47629);
  app = await startDesktop();
  await signInAtService(app, service, user, "/accounts");
});
after(async () => {
  await app?.quit();
  await holder?.close();
});

test("with the port held by another program, the bank link stays in the app and says why; standard error names the port once", async () => {
  const portLines = () => app.appStderr().split("\n").filter((l) => l.includes("47629"));
  // Written at start, before the window: it is there by now.
  assert.equal(portLines().length, 1, app.appStderr());
  assert.match(portLines()[0], /failed to bind 127\.0\.0\.1:47629/);

  // Reached by address, the bank-link screen waits for its own "Link" press.
  await app.run(async () => { (await import("/js/router.js")).navigate("/banks/link"); return true; });
  await app.waitFor(() => document.getElementById("plaid-link-btn"));
  await app.driver.findElement(By.xpath(`//button[normalize-space(.)="Link"]`)).click();
  for (const end = Date.now() + 60000; !(await app.windows()).includes("plaid-link"); await sleep(200)) {
    if (Date.now() > end) throw new Error("no link window");
  }
  await app.switchTo("plaid-link");
  await app.waitFor(() => document.querySelector("[data-link-standin]"), { timeout: 60000 });
  await app.driver.findElement(By.xpath(`//button[normalize-space(.)="Fern Demo OAuth Bank"]`)).click();

  const text = await app.waitFor(() => {
    const box = document.getElementById("error");
    return box && !box.classList.contains("hidden") && box.textContent;
  }, { timeout: 60000 });
  assert.match(text, /^Error: another program holds 127\.0\.0\.1:47629, where the bank's sign-in must come back to Fern Path, so this bank link cannot go on/);
  // The link window stays with its message; Link does not go on to the bank by itself.
  assert.equal(await app.run(() => [document.querySelector("[data-link-standin]"), location.search].join("|")), "|");
  assert.deepEqual(app.openedUrls(), []);
  assert.equal(portLines().length, 1, app.appStderr());
});
