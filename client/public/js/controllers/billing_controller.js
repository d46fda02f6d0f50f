// The Billing screen's figures and top-ups: loads the balance, the usage log and
// the payment methods from the service, then offers exactly one way to buy
// credits — the saved card, a new card in the provider's card field, or free
// developer credits when the service has no card provider.
import { Controller } from "@hotwired/stimulus";
import { confirmTopUp } from "/js/capability_confirm.js";
import { PAYMENT_SCRIPT_URL } from "/js/service_config.js";
import { errorText } from "/js/error_text.js";
import { amountCents, amountProblem, centsText, dollarText } from "/js/money.js";
import { usageCardsHtml, usageRowsHtml } from "/js/mvc/views/billing/show.js";
import { runOnce } from "/js/one_at_a_time.js";
import { report } from "/js/report.js";

export const USAGE_LIMIT = 50;
export const CARD_STYLE = {
  base: { fontFamily: "monospace", fontSize: "14px", color: "#000" },
  invalid: { color: "#dc2626" },
};
export const BETA_TEXT = "Top-ups are not available yet — contact us for beta access.";

const finite = (value) => typeof value === "number" && Number.isFinite(value);

// ---------------------------------------------------------------------------
// Helpers (pure)

/** The card to offer: the default one, else the first; null when there is none. */
export function pickSavedCard(methods) {
  const list = Array.isArray(methods) ? methods.filter((m) => m && typeof m === "object") : [];
  return list.find((m) => m.is_default) ?? list[0] ?? null;
}

export function savedCardLabel(card) {
  const brand = String(card.brand ?? "");
  return `${brand.charAt(0).toUpperCase()}${brand.slice(1)} •••• ${card.last4 ?? ""}  ${card.exp_month ?? ""}/${card.exp_year ?? ""}`;
}

export function paymentFailureText(err) {
  const message = errorText(err);
  if (err?.code === "beta_mode" || String(message).includes("beta")) return BETA_TEXT;
  return `Payment failed: ${message}`;
}

// Appends the provider's script once per page and waits for it; a failed load rejects
// (and is tried afresh next time).
let scriptLoading = null;
function loadPaymentScript() {
  if (typeof window.Stripe === "function") return Promise.resolve();
  scriptLoading ??= new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = PAYMENT_SCRIPT_URL;
    script.addEventListener("load", () => {
      if (typeof window.Stripe === "function") resolve();
      else reject(new Error("The card payment script did not start"));
    });
    script.addEventListener("error", () => {
      script.remove();
      reject(new Error("Could not load the card payment script"));
    });
    document.head.append(script);
  }).finally(() => {
    scriptLoading = null;
  });
  return scriptLoading;
}

// ---------------------------------------------------------------------------

export default class extends Controller {
  static targets = [
    "balance", "balanceNote", "usageBody", "usageCards", "totalCalls", "totalSpent",
    "addAmount", "addStatus", "savedCardSection", "savedCardLabel", "newCardSection", "devSection",
  ];

  #logs = [];
  #client = null;
  #stripe = null;
  #cardElement = null;
  #publishableKey = "";
  #mounting = null;
  #loads = 0; // only the latest load may draw

  // Lifecycle

  connect() {
    this.refresh();
  }

  // Actions

  async refresh() {
    await this.#load();
  }

  async showNewCardForm() {
    this.#hide(this.savedCardSectionTarget);
    try {
      await this.#mountStripeElements();
      this.#show(this.newCardSectionTarget);
    } catch (err) {
      report("billing", "card form", err);
      this.#setStatus(`Card form unavailable: ${errorText(err)}`, true);
    }
  }

  // Each way of paying runs once per press: a second press while it runs does nothing.
  topUpSaved(event) {
    return runOnce(event?.currentTarget ?? this.element, () => this.#topUpSaved());
  }

  topUpNewCard(event) {
    return runOnce(event?.currentTarget ?? this.element, () => this.#topUpNewCard());
  }

  addCreditsDev(event) {
    event?.preventDefault();
    return runOnce(event?.currentTarget ?? this.element, () => this.#addCreditsDev());
  }

  // Internal

  async #topUpSaved() {
    await this.#topUp(async (client, cents) => {
      this.#setStatus("Processing…");
      return client.invoke("create_payment_intent_saved", { amount_cents: cents });
    }, () => this.#refreshUsage());
  }

  async #topUpNewCard() {
    await this.#topUp(async (client, cents) => {
      const stripe = this.#stripe;
      const card = this.#cardElement;
      if (!stripe || !card) throw new Error("The card form is not ready");
      this.#setStatus("Creating payment…");
      const intent = await client.invoke("create_payment_intent", { amount_cents: cents });
      if (!intent?.client_secret) throw new Error("The service sent no payment to confirm");

      this.#setStatus("Confirming payment…");
      const result = await stripe.confirmCardPayment(intent.client_secret, { payment_method: { card } });
      if (result?.error) throw Object.assign(new Error(result.error.message ?? "The card was not charged"), { code: result.error.code ?? null });
      if (!result?.paymentIntent?.id) throw new Error("The card payment was not confirmed");

      this.#setStatus("Crediting balance…");
      return client.invoke("add_credits", { amount_cents: cents, payment_intent_id: result.paymentIntent.id });
    }, () => this.#load({ afterPayment: true }));
  }

  async #addCreditsDev() {
    const client = this.#client;
    if (!client) return;
    const cents = this.#readAmount();
    if (cents === null) return;
    try {
      this.#setStatus("Adding…");
      const answer = await client.invoke("add_credits", { amount_cents: cents });
      this.addAmountTarget.value = "";
      this.#showBalance(answer?.balance_dollars);
      this.#setStatus("");
    } catch (err) {
      report("billing", "developer credits", err);
      this.#setStatus(`Failed: ${errorText(err)}`, true);
      return;
    }
    await this.#refreshUsage();
  }

  async #load({ afterPayment = false } = {}) {
    const load = ++this.#loads;
    // Busy until the card section is set up too: the balance shows before the card script loads.
    this.element.setAttribute("aria-busy", "true");
    try {
      const { createClient, getProxyBaseUrl } = await import("/js/proxy_client.js");
      const client = createClient({ baseUrl: getProxyBaseUrl() });
      this.#client = client;
      const [balance, usage, methods] = await Promise.all([
        client.invoke("get_balance", {}),
        client.invoke("get_usage_logs", { limit: USAGE_LIMIT }),
        client.invoke("get_payment_methods", {}),
      ]);
      if (load !== this.#loads) return;
      if (!finite(balance?.balance_dollars)) throw new Error("The service sent no balance");
      this.balanceTarget.textContent = dollarText(balance.balance_dollars);
      this.#showUsage(usage);
      await this.#setupPaymentSection(methods ?? {});
    } catch (err) {
      report("billing", "load failed", err);
      if (load !== this.#loads) return;
      // After a payment the new balance is already shown and stays; the status keeps its success.
      if (!afterPayment) this.balanceTarget.textContent = "Error";
    } finally {
      if (load === this.#loads) this.element.removeAttribute("aria-busy");
    }
  }

  async #refreshUsage() {
    try {
      this.#showUsage(await this.#client.invoke("get_usage_logs", { limit: USAGE_LIMIT }));
    } catch (err) {
      // Only the usage figures are stale; the payment itself went through.
      report("billing", "usage reload failed", err);
    }
  }

  #showUsage(usage) {
    this.totalCallsTarget.textContent = finite(usage?.total_calls) ? usage.total_calls.toLocaleString() : "—";
    this.totalSpentTarget.textContent = dollarText(usage?.total_charged_dollars, 4);
    this.#logs = Array.isArray(usage?.logs) ? usage.logs.filter((r) => r && typeof r === "object") : [];
    this.usageBodyTarget.innerHTML = usageRowsHtml(this.#logs);
    this.usageCardsTarget.innerHTML = usageCardsHtml(this.#logs);
  }

  async #setupPaymentSection(methods) {
    this.#publishableKey = typeof methods.publishable_key === "string" ? methods.publishable_key : "";
    if (!this.#publishableKey) {
      this.balanceNoteTarget.textContent = "Dev credits — no real charges";
      this.#hide(this.savedCardSectionTarget);
      this.#hide(this.newCardSectionTarget);
      this.#show(this.devSectionTarget);
      return;
    }
    this.balanceNoteTarget.textContent = "";
    this.#hide(this.devSectionTarget);
    if (methods.has_saved_method) {
      const card = pickSavedCard(methods.payment_methods);
      if (!card) throw new Error("The service reports a saved card but sent none");
      this.savedCardLabelTarget.textContent = savedCardLabel(card);
      this.#hide(this.newCardSectionTarget);
      this.#show(this.savedCardSectionTarget);
    } else {
      this.#hide(this.savedCardSectionTarget);
      await this.#mountStripeElements();
      this.#show(this.newCardSectionTarget);
    }
  }

  // Once per controller; a concurrent call waits for the same mount.
  async #mountStripeElements() {
    if (this.#cardElement) return;
    this.#mounting ??= (async () => {
      await loadPaymentScript();
      const stripe = window.Stripe(this.#publishableKey);
      const card = stripe.elements().create("card", { style: CARD_STYLE });
      card.mount(this.element.querySelector("#stripe-card-element"));
      this.#stripe = stripe;
      this.#cardElement = card;
    })().finally(() => {
      this.#mounting = null;
    });
    return this.#mounting;
  }

  // The shared road of both card top-ups: amount, confirmation, payment, success text, reload.
  async #topUp(pay, reload) {
    if (!this.#client) return;
    const cents = this.#readAmount();
    if (cents === null) return;
    // A load started meanwhile replaces the client; this payment finishes with the one it began with.
    const client = this.#client;
    try {
      if (!(await confirmTopUp(cents))) return;
      const answer = await pay(client, cents);
      this.#showBalance(answer?.balance_dollars);
      this.#setStatus(`${centsText(cents)} added successfully!`);
    } catch (err) {
      report("billing", "top-up failed", err);
      this.#setStatus(paymentFailureText(err), true);
      return;
    }
    await reload();
  }

  #readAmount() {
    const typed = this.addAmountTarget.value;
    const cents = amountCents(typed);
    // A text that is no amount says why; an amount that is not above 0 asks for one.
    if (cents === null) this.#setStatus(amountProblem([typed], { subCents: true }) ?? "Enter an amount", true);
    return cents;
  }

  #showBalance(dollars) {
    if (finite(dollars)) this.balanceTarget.textContent = dollarText(dollars);
  }

  #setStatus(message, isError = false) {
    this.addStatusTarget.textContent = message;
    this.addStatusTarget.className = `text-xs mt-3 font-bold ${isError ? "text-red-600" : "text-gray-500"}`;
  }

  #show(element) {
    element.classList.remove("hidden");
  }

  #hide(element) {
    element.classList.add("hidden");
  }
}
