// Stand-in of the card-payment provider's page script, version 3, served from the
// built-in files so nothing is fetched from another host. It offers what the
// Billing screen calls: the global `Stripe(publishableKey)`, `elements().create("card")`
// with `mount`, and `confirmCardPayment(clientSecret, { payment_method: { card } })`.
//
// Payments are decided here, in the page, like the provider's test mode does:
// any well-formed card with a valid number succeeds, except these numbers:
//   4000 0000 0000 0002  declined
//   4000 0000 0000 9995  declined for insufficient funds
//   4000 0025 0000 3155  asks the user to authenticate first
// Nothing is sent anywhere; the development service credits a payment intent
// once the page reports it as paid.
(function () {
  "use strict";

  if (typeof window.Stripe === "function") return;

  const DECLINED = {
    "4000000000000002": { code: "card_declined", decline_code: "generic_decline", message: "Your card was declined." },
    "4000000000009995": { code: "card_declined", decline_code: "insufficient_funds", message: "Your card has insufficient funds." },
  };
  const NEEDS_AUTHENTICATION = new Set(["4000002500003155"]);
  const CLIENT_SECRET = /^(pi_[A-Za-z0-9_]+?)_secret_[A-Za-z0-9]+$/;

  const confirmed = new Set(); // payment intents already paid in this page
  const cards = new WeakMap(); // card field -> its Stripe object and what was typed

  function luhnValid(digits) {
    let sum = 0;
    for (let i = 0; i < digits.length; i++) {
      let d = Number(digits[digits.length - 1 - i]);
      if (i % 2 === 1) {
        d *= 2;
        if (d > 9) d -= 9;
      }
      sum += d;
    }
    return sum % 10 === 0;
  }

  // The card's problem as the provider words it, or null when it can be charged.
  function cardProblem({ number, expiry, cvc }, now = new Date()) {
    const digits = number.replace(/[\s-]/g, "");
    if (!/^\d*$/.test(digits)) return { code: "invalid_number", message: "Your card number is invalid." };
    if (digits.length < 13) return { code: "incomplete_number", message: "Your card number is incomplete." };
    if (digits.length > 19 || !luhnValid(digits)) return { code: "invalid_number", message: "Your card number is invalid." };

    const exp = /^\s*(\d{1,2})\s*\/\s*(\d{2}|\d{4})\s*$/.exec(expiry);
    if (!exp) return { code: "incomplete_expiry", message: "Your card's expiration date is incomplete." };
    const month = Number(exp[1]);
    const year = exp[2].length === 2 ? 2000 + Number(exp[2]) : Number(exp[2]);
    if (month < 1 || month > 12) return { code: "invalid_expiry_month", message: "Your card's expiration date is invalid." };
    if (year < now.getFullYear()) return { code: "invalid_expiry_year_past", message: "Your card's expiration year is in the past." };
    if (year === now.getFullYear() && month < now.getMonth() + 1) {
      return { code: "invalid_expiry_month_past", message: "Your card's expiration date is in the past." };
    }

    if (!/^\d{3,4}$/.test(cvc.trim())) return { code: "incomplete_cvc", message: "Your card's security code is incomplete." };
    return null;
  }

  function styleText(style) {
    const s = style || {};
    return { fontFamily: s.fontFamily || "inherit", fontSize: s.fontSize || "14px", color: s.color || "#000" };
  }

  function createCardElement(owner, options) {
    const style = (options && options.style) || {};
    const base = styleText(style.base);
    const invalidColour = (style.invalid && style.invalid.color) || "#dc2626";
    let root = null;
    let fields = null;
    let destroyed = false;

    function input(name, placeholder, autocomplete, width, isValid) {
      const el = document.createElement("input");
      el.type = "text";
      el.name = name;
      el.placeholder = placeholder;
      el.autocomplete = autocomplete;
      el.inputMode = "numeric";
      el.setAttribute("aria-label", placeholder);
      el.dataset.cardField = name;
      Object.assign(el.style, {
        fontFamily: base.fontFamily,
        fontSize: base.fontSize,
        color: base.color,
        border: "0",
        outline: "none",
        background: "transparent",
        padding: "0",
        minWidth: "0",
        width,
      });
      el.addEventListener("input", () => { el.style.color = base.color; });
      el.addEventListener("blur", () => {
        el.style.color = el.value && !isValid(el.value) ? invalidColour : base.color;
      });
      return el;
    }

    const element = {
      mount(target) {
        if (destroyed) throw new Error("This card field has been destroyed.");
        if (root) throw new Error("This card field is already mounted.");
        const container = typeof target === "string" ? document.querySelector(target) : target;
        if (!(container instanceof Element)) throw new Error(`No element to mount the card field on: ${String(target)}`);
        root = document.createElement("div");
        root.dataset.cardElement = "";
        Object.assign(root.style, { display: "flex", gap: "12px", alignItems: "center" });
        fields = {
          number: input("cardnumber", "Card number", "cc-number", "100%", (v) => !cardProblem({ number: v, expiry: "12/99", cvc: "123" })),
          expiry: input("exp-date", "MM / YY", "cc-exp", "5.5em", (v) => !cardProblem({ number: "4242424242424242", expiry: v, cvc: "123" })),
          cvc: input("cvc", "CVC", "cc-csc", "3.5em", (v) => /^\d{3,4}$/.test(v.trim())),
        };
        root.append(fields.number, fields.expiry, fields.cvc);
        container.append(root);
      },
      unmount() {
        root?.remove();
        root = null;
        fields = null;
      },
      destroy() {
        element.unmount();
        destroyed = true;
      },
      focus() {
        fields?.number.focus();
      },
      clear() {
        if (fields) for (const f of Object.values(fields)) f.value = "";
      },
    };
    // Only this script can read what was typed, as with the provider's own field.
    cards.set(element, { owner, values: () => (root && root.isConnected ? { number: fields.number.value, expiry: fields.expiry.value, cvc: fields.cvc.value } : null) });
    return element;
  }

  // The provider's extra check of the cardholder, in a window over the page.
  function authenticate() {
    return new Promise((resolve) => {
      const overlay = document.createElement("div");
      overlay.dataset.paymentAuthentication = "";
      Object.assign(overlay.style, {
        position: "fixed", inset: "0", zIndex: "10000", background: "rgba(0,0,0,0.5)",
        display: "flex", alignItems: "center", justifyContent: "center",
      });
      const box = document.createElement("div");
      Object.assign(box.style, { background: "#fff", padding: "20px", border: "2px solid #000", fontFamily: "monospace", maxWidth: "340px" });
      const text = document.createElement("p");
      text.textContent = "Your bank asks you to confirm this payment.";
      box.append(text);
      for (const [label, ok] of [["Complete authentication", true], ["Fail authentication", false]]) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = label;
        b.dataset.authenticate = ok ? "complete" : "fail";
        Object.assign(b.style, { marginTop: "12px", marginRight: "8px", padding: "8px", border: "2px solid #000", fontFamily: "monospace" });
        b.addEventListener("click", () => {
          overlay.remove();
          resolve(ok);
        });
        box.append(b);
      }
      overlay.append(box);
      document.body.append(overlay);
    });
  }

  const later = (value) => new Promise((resolve) => setTimeout(() => resolve(value), 50));
  const failure = (type, fields) => later({ error: { type, ...fields } });

  function Stripe(publishableKey) {
    if (typeof publishableKey !== "string" || publishableKey === "") {
      throw new Error("Stripe() needs a publishable key.");
    }
    const instance = {};

    instance.elements = function () {
      return {
        create(type, options) {
          if (type !== "card") throw new Error(`Unsupported field type: ${String(type)}`);
          return createCardElement(instance, options);
        },
      };
    };

    instance.confirmCardPayment = async function (clientSecret, data) {
      const match = CLIENT_SECRET.exec(String(clientSecret ?? ""));
      if (!match) return failure("invalid_request_error", { code: "invalid_client_secret", message: "Invalid client secret." });
      const id = match[1];
      const card = data && data.payment_method && data.payment_method.card;
      const entry = card && cards.get(card);
      if (!entry || entry.owner !== instance) {
        return failure("invalid_request_error", { code: "missing_card", message: "No card field was given for this payment." });
      }
      const values = entry.values();
      if (!values) return failure("invalid_request_error", { code: "card_not_mounted", message: "The card field is not on the page." });
      if (confirmed.has(id)) {
        return failure("invalid_request_error", { code: "payment_intent_unexpected_state", message: "This payment has already been made." });
      }
      const problem = cardProblem(values);
      if (problem) return failure("validation_error", problem);

      const digits = values.number.replace(/[\s-]/g, "");
      if (DECLINED[digits]) return failure("card_error", DECLINED[digits]);
      if (NEEDS_AUTHENTICATION.has(digits) && !(await authenticate())) {
        return failure("invalid_request_error", {
          code: "payment_intent_authentication_failure",
          message: "We are unable to authenticate your payment method. Please choose a different payment method and try again.",
        });
      }
      confirmed.add(id);
      return later({ paymentIntent: { id, object: "payment_intent", status: "succeeded", client_secret: String(clientSecret) } });
    };

    return instance;
  }

  window.Stripe = Stripe;
})();
