// watchScrollSentinel with Chromium's own IntersectionObserver.
import { test, describe, after } from "node:test";
import assert from "node:assert/strict";
import { closeAll, withPage } from "../../support/browser.js";

after(closeAll);

// A page 600 px high whose sentinel sits `gap` px below the bottom of the view.
async function pageWithSentinel(page, url, gap) {
  await page.setViewportSize({ width: 800, height: 600 });
  await page.goto(url("/__harness__/blank.html"));
  await page.evaluate(async (gap) => {
    document.body.style.margin = "0";
    document.body.innerHTML = `<div style="height:${600 + gap}px"></div><div id="scroll-sentinel" style="height:1px"></div><div style="height:3000px"></div>`;
    const { watchScrollSentinel } = await import("/js/mvc/paginator.js");
    window.fired = 0;
    window.watch = watchScrollSentinel("scroll-sentinel", async () => {
      window.fired++;
    });
  }, gap);
}

// Lets a frame or two pass, so a watch that should stay quiet has had its chance to fire.
const settle = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(ok, 50)))));
const fired = (page) => page.evaluate(() => window.fired);
// A watch that should fire is waited for rather than given a fixed time.
const firedOnce = (page) => page.waitForFunction(() => window.fired >= 1).then(() => fired(page));

describe("watchScrollSentinel in Chromium", () => {
  test("fires once, 300 px before the sentinel comes into view", async () => {
    await withPage(async ({ page, url }) => {
      await pageWithSentinel(page, url, 1000);
      await settle(page);
      assert.equal(await fired(page), 0, "1000 px away: not yet");

      await page.evaluate(() => window.scrollTo(0, 600)); // now 400 px below the view
      await settle(page);
      assert.equal(await fired(page), 0, "400 px away: not yet");

      await page.evaluate(() => window.scrollTo(0, 760)); // 240 px below the view
      assert.equal(await firedOnce(page), 1);

      for (const y of [0, 1600, 0, 760]) {
        await page.evaluate((y) => window.scrollTo(0, y), y);
        await settle(page);
      }
      assert.equal(await fired(page), 1, "one watch fires once");
    });
  });

  test("a sentinel already inside the widened view fires at once", async () => {
    await withPage(async ({ page, url }) => {
      await pageWithSentinel(page, url, 200);
      assert.equal(await firedOnce(page), 1);
      await settle(page);
      assert.equal(await fired(page), 1);
    });
  });

  test("an id that is not on the page gives null", async () => {
    await withPage(async ({ page, url }) => {
      await page.goto(url("/__harness__/blank.html"));
      const result = await page.evaluate(async () => {
        const { watchScrollSentinel } = await import("/js/mvc/paginator.js");
        return watchScrollSentinel("scroll-sentinel", () => {});
      });
      assert.equal(result, null);
    });
  });
});
