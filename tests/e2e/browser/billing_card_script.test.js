// The built-in card-payment script on its own, in Chromium: what the card field
// accepts, how a confirmation answers, and the mistakes it refuses.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { closeAll, withPage } from "../../support/browser.js";

after(closeAll);

const SECRET = "pi_dev_0a1b2c_secret_d3e4f5";

// Loads the script into a blank page of the app's origin and mounts a card field.
async function cardPage(page, url) {
  await page.goto(url("/__harness__/blank.html"));
  await page.addScriptTag({ url: "/platform/stripe/v3.js" });
  await page.evaluate(() => {
    document.body.insertAdjacentHTML("beforeend", '<div id="stripe-card-element"></div>');
    window.stripe = window.Stripe("pk_test_local");
    window.card = window.stripe.elements().create("card", {
      style: { base: { fontFamily: "monospace", fontSize: "14px", color: "#000" }, invalid: { color: "#dc2626" } },
    });
    window.card.mount("#stripe-card-element");
  });
}

const confirmWith = (page, card, secret = SECRET) =>
  page.evaluate(async ([c, s]) => {
    const field = (n) => document.querySelector(`[data-card-field=${n}]`);
    field("cardnumber").value = c.number;
    field("exp-date").value = c.expiry ?? "12/34";
    field("cvc").value = c.cvc ?? "123";
    return window.stripe.confirmCardPayment(s, { payment_method: { card: window.card } });
  }, [card, secret]);

test("a confirmation answers with the payment intent or the card's problem", async () => {
  await withPage(async ({ page, url }) => {
    await cardPage(page, url);
    const style = await page.$eval("[data-card-field=cardnumber]", (el) => [el.style.fontFamily, el.style.fontSize]);
    assert.deepEqual(style, ["monospace", "14px"]);

    const cases = [
      [{ number: "4000 0000 0000 0002" }, "card_error", "Your card was declined."],
      [{ number: "4000000000009995" }, "card_error", "Your card has insufficient funds."],
      [{ number: "" }, "validation_error", "Your card number is incomplete."],
      [{ number: "4242 4242 4242 4241" }, "validation_error", "Your card number is invalid."],
      [{ number: "4242-abcd" }, "validation_error", "Your card number is invalid."],
      [{ number: "4242424242424242", expiry: "13/30" }, "validation_error", "Your card's expiration date is invalid."],
      [{ number: "4242424242424242", expiry: "01/20" }, "validation_error", "Your card's expiration year is in the past."],
      [{ number: "4242424242424242", expiry: "1" }, "validation_error", "Your card's expiration date is incomplete."],
      [{ number: "4242424242424242", cvc: "12" }, "validation_error", "Your card's security code is incomplete."],
    ];
    for (const [card, type, message] of cases) {
      const answer = await confirmWith(page, card);
      assert.equal(answer.paymentIntent, undefined, JSON.stringify(card));
      assert.deepEqual([answer.error.type, answer.error.message], [type, message], JSON.stringify(card));
    }

    const paid = await confirmWith(page, { number: "4242 4242 4242 4242", expiry: "12 / 2034" });
    assert.deepEqual([paid.error, paid.paymentIntent.id, paid.paymentIntent.status], [undefined, "pi_dev_0a1b2c", "succeeded"]);
    const again = await confirmWith(page, { number: "4242 4242 4242 4242" });
    assert.equal(again.error.code, "payment_intent_unexpected_state", "an intent is paid once");
  });
});

test("a bad client secret, a foreign or unmounted field and a second mount are refused", async () => {
  await withPage(async ({ page, url }) => {
    await cardPage(page, url);
    assert.equal((await confirmWith(page, { number: "4242424242424242" }, "not-a-secret")).error.code, "invalid_client_secret");
    const answers = await page.evaluate(async () => {
      const other = window.Stripe("pk_test_other").elements().create("card");
      const foreign = await window.stripe.confirmCardPayment("pi_dev_1_secret_2", { payment_method: { card: other } });
      const none = await window.stripe.confirmCardPayment("pi_dev_1_secret_2", {});
      let mountedTwice = null;
      try { window.card.mount("#stripe-card-element"); } catch (err) { mountedTwice = err.message; }
      let noKey = null;
      try { window.Stripe(""); } catch (err) { noKey = err.message; }
      window.card.unmount();
      const unmounted = await window.stripe.confirmCardPayment("pi_dev_1_secret_2", { payment_method: { card: window.card } });
      return { foreign: foreign.error.code, none: none.error.code, mountedTwice, noKey, unmounted: unmounted.error.code };
    });
    assert.deepEqual(answers, {
      foreign: "missing_card", none: "missing_card", mountedTwice: "This card field is already mounted.",
      noKey: "Stripe() needs a publishable key.", unmounted: "card_not_mounted",
    });
  });
});

test("an invalid entry turns red when the field is left, and back on typing", async () => {
  await withPage(async ({ page, url }) => {
    await cardPage(page, url);
    const number = page.locator("[data-card-field=cardnumber]");
    await number.fill("4242 4242 4242 4241");
    await page.locator("[data-card-field=cvc]").focus();
    assert.equal(await number.evaluate((el) => el.style.color), "rgb(220, 38, 38)");
    await number.pressSequentially("2");
    assert.equal(await number.evaluate((el) => el.style.color), "rgb(0, 0, 0)");
  });
});
