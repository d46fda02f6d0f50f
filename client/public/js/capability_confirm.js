// Asks the user before money is spent: the quoted price of a paid service call,
// or the amount of a card top-up. Built from DOM nodes with inline styles, so it
// looks the same on every page that imports it (the bank-link pages have no
// layout of their own) and no outside text is ever parsed as markup. The overlay
// is the platform's modal dialog, so the page behind it cannot be reached.
import { showModalDialog } from "/js/modal_dialog.js";
import { centsText } from "/js/money.js";

export const CAPABILITY_LABELS = {
  sync_transactions: "Sync Transactions",
  get_accounts: "Fetch Accounts",
  link_session: "Open Bank Link",
  exchange_token: "Connect Bank",
  verify_income: "Verify Income",
  initiate_transfer: "Initiate Transfer",
  send_email: "Send Email",
};

const YELLOW = "#facc15";
const GREY = "#6b7280";
const MONO = "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";

/** The display label of a capability: "get_transactions" → "Get Transactions". */
export function capabilityLabel(capability) {
  if (Object.hasOwn(CAPABILITY_LABELS, capability)) return CAPABILITY_LABELS[capability];
  return String(capability)
    .split("_")
    .join(" ")
    .replace(/(^|\s)(\S)/g, (_m, space, ch) => space + ch.toUpperCase());
}

/** Cents as dollars; amounts under ten cents keep four decimals so fractions of a cent show. */
export function formatCents(cents) {
  if (cents === 0) return "$0.00";
  const n = Number(cents);
  return centsText(n, n < 10 ? 4 : 2);
}

const topUpAmount = (cents) => centsText(Number(cents));

function el(tag, style = {}, text = null) {
  const node = document.createElement(tag);
  Object.assign(node.style, style);
  if (text !== null) node.textContent = text;
  return node;
}

function button(label, action, background) {
  const b = el("button", {
    flex: "1",
    padding: "10px",
    border: "2px solid #000",
    background,
    color: "#000",
    fontFamily: MONO,
    fontSize: "13px",
    fontWeight: "900",
    textTransform: "uppercase",
    cursor: "pointer",
  }, label);
  b.type = "button";
  b.dataset.confirmAction = action;  // not data-action, which markup controllers read
  return b;
}

let framesMade = 0;

// Overlay, box, title strip, the given body, then Cancel and the confirm button.
function frame(title, body, confirmLabel) {
  const overlay = el("dialog", {
    position: "fixed",
    inset: "0",
    width: "100%",
    height: "100%",
    maxWidth: "none",
    maxHeight: "none",
    margin: "0",
    padding: "0",
    border: "0",
    zIndex: "9999",
    background: "rgba(0, 0, 0, 0.5)",
    alignItems: "center",
    justifyContent: "center",
  });
  overlay.dataset.capabilityConfirm = "";
  const box = el("div", {
    background: "#fff",
    width: "100%",
    maxWidth: "380px",
    margin: "1rem",
    border: "3px solid #000",
    fontFamily: MONO,
    color: "#000",
  });
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  const strip = el("div", {
    background: "#000",
    padding: "12px 16px",
    color: YELLOW,
    fontSize: "11px",
    fontWeight: "900",
    textTransform: "uppercase",
    letterSpacing: "0.1em",
  }, title);
  // Named by its title, as every modal is.
  strip.id = `capability-confirm-title-${++framesMade}`;
  overlay.setAttribute("aria-labelledby", strip.id);
  box.setAttribute("aria-labelledby", strip.id);
  const buttons = el("div", { display: "flex", gap: "8px", padding: "0 16px 16px" });
  buttons.append(button("Cancel", "cancel", "#fff"), button(confirmLabel, "confirm", YELLOW));
  box.append(strip, body, buttons);
  overlay.append(box);
  return overlay;
}

// A figure the service did not give as a number is never shown as one.
const PRICE_UNAVAILABLE = "Price unavailable";
const isAmount = (value) => typeof value === "number" && Number.isFinite(value);
/** A quoted figure as shown in the modal; one that is not a number reads "Price unavailable". */
export const shownCents = (cents) => (isAmount(cents) ? formatCents(cents) : PRICE_UNAVAILABLE);

function costRow(label, value, { total = false } = {}) {
  const tr = el("tr");
  const name = el("td", { color: GREY, padding: "4px 0", ...(total ? { fontWeight: "900", textTransform: "uppercase" } : {}) }, label);
  const amount = el("td", {
    textAlign: "right",
    fontWeight: total ? "900" : "bold",
    padding: "4px 0",
    ...(total ? { fontSize: "15px" } : {}),
  }, value);
  tr.append(name, amount);
  return tr;
}

const small = (text, style) => el("div", { color: GREY, fontSize: "12px", ...style }, text);

/**
 * The cost modal. `detail` (a line, or a list of lines) says what the figures
 * cover, `note` goes under the table. Without a total to show, only Cancel answers.
 */
export function buildModal(capability, quote, { detail = "", note = "" } = {}) {
  const lines = (Array.isArray(detail) ? detail : [detail]).filter(Boolean);
  const body = el("div", { padding: "20px 16px" });
  const heading = el("div", {
    fontSize: "15px",
    fontWeight: "900",
    textTransform: "uppercase",
    letterSpacing: "0.05em",
    marginBottom: lines.length ? "4px" : "16px",
  }, capabilityLabel(capability));
  body.append(heading);
  lines.forEach((line, i) => body.append(small(line, i === lines.length - 1 ? { marginBottom: "16px" } : {})));
  const table = el("table", { width: "100%", fontSize: "13px", borderCollapse: "collapse" });
  const rule = el("tr");
  const ruleCell = el("td", { borderTop: "2px solid #000", padding: "0", height: "0" });
  ruleCell.colSpan = 2;
  rule.append(ruleCell);
  table.append(
    costRow("Provider cost", shownCents(quote.raw_cost_cents)),
    costRow("Service fee", shownCents(quote.markup_cents)),
    rule,
    costRow("Total", shownCents(quote.total_charged_cents), { total: true }),
  );
  body.append(table);
  if (note) body.append(small(note, { marginTop: "12px" }));
  const overlay = frame("Confirm Action", body, "Confirm");
  if (!isAmount(quote.total_charged_cents)) {
    const confirm = overlay.querySelector("[data-confirm-action=confirm]");
    confirm.disabled = true;
    confirm.style.opacity = "0.5";
    confirm.style.cursor = "not-allowed";
  }
  return overlay;
}

export function buildTopUpModal(cents) {
  const amount = topUpAmount(cents);
  const body = el("div", { padding: "20px 16px" });
  body.append(
    el("div", { fontSize: "15px", fontWeight: "900", textTransform: "uppercase", marginBottom: "8px" }, `Add ${amount} to your balance?`),
    small(`Your card will be charged ${amount}. Credits are non-refundable once used.`),
  );
  return frame("Confirm Top-Up", body, `Pay ${amount}`);
}

// The dialog's own darkening would add to the overlay's.
function addBackdropRule() {
  if (document.getElementById("capability-confirm-style")) return;
  const style = document.createElement("style");
  style.id = "capability-confirm-style";
  style.textContent = "dialog[data-capability-confirm]::backdrop { background: transparent; }";
  document.head.append(style);
}

// Only the two buttons, the overlay itself and Escape (as Cancel) answer; clicks
// inside the box do nothing. A navigation meanwhile counts as Cancel.
function ask(overlay) {
  return new Promise((resolve) => {
    let handle = null;
    const answer = (yes) => {
      handle?.close();
      overlay.remove();
      resolve(yes);
    };
    overlay.addEventListener("click", (event) => {
      const chosen = event.target instanceof Element ? event.target.closest("[data-confirm-action]") : null;
      const action = chosen?.disabled ? null : chosen?.dataset.confirmAction;
      if (action === "confirm") answer(true);
      else if (action === "cancel" || event.target === overlay) answer(false);
    });
    addBackdropRule();
    document.body.append(overlay);
    overlay.style.display = "flex";
    handle = showModalDialog(overlay, { onDismiss: () => answer(false) });
  });
}

const FIGURES = ["raw_cost_cents", "markup_cents", "total_charged_cents"];

// Each figure summed over the quotes and multiplied; one that is not a number in
// any quote leaves that figure unavailable.
export function combineQuotes(quotes, times = 1) {
  const out = {};
  for (const figure of FIGURES) {
    out[figure] = quotes.every((q) => isAmount(q?.[figure]))
      ? quotes.reduce((sum, q) => sum + q[figure], 0) * times
      : null;
  }
  return out;
}

/**
 * True to go ahead (a free call goes ahead unasked), false when cancelled;
 * rejects when a quote fails. When one press makes several paid calls, `with`
 * names the other capabilities quoted beside `capability`, `times` how often
 * the set runs (one per bank, say); `detail` and `note` explain the figure.
 * `detail` may be a function of the quote for one run of the set, so it can
 * name that price.
 */
export async function confirmCapability(client, capability, { with: others = [], times = 1, detail = "", note = "" } = {}) {
  const quotes = await Promise.all([capability, ...others].map((name) => client.quote(name)));
  const quote = combineQuotes(quotes, times);
  if (quote.total_charged_cents === 0) return true;
  const lines = typeof detail === "function" ? detail(combineQuotes(quotes)) : detail;
  return ask(buildModal(capability, quote, { detail: lines, note }));
}

/** True once the user agrees to be charged `cents` for credits. */
export function confirmTopUp(cents) {
  return ask(buildTopUpModal(cents));
}
