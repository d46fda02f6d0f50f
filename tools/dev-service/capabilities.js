// Prices and made-up answers of the capabilities the app calls. The bank data is
// a small fixed demo set, so a new user can link a "bank" and sync it offline.
import { randomBytes } from "node:crypto";

const plaid = (raw, markup) => ({ provider: "plaid", raw_cost_cents: raw, markup_cents: markup });
const free = (provider) => ({ provider, raw_cost_cents: 0, markup_cents: 0 });

export const CAPABILITIES = {
  link_session: free("plaid"),
  exchange_token: free("plaid"),
  get_accounts: plaid(1, 1),
  sync_transactions: plaid(5, 2),
  get_transactions: plaid(5, 2),
  get_balance: free("quorvane"),
  get_usage_logs: free("quorvane"),
  get_payment_methods: free("stripe"),
  create_payment_intent: free("stripe"),
  create_payment_intent_saved: free("stripe"),
  add_credits: free("stripe"),
};

class CapabilityError extends Error {
  constructor(status, message, code = null) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function demoAccounts(externalId) {
  return [
    { plaid_account_id: `${externalId}-chk`, name: "Everyday Checking", official_name: "Everyday Checking", account_type: "depository", subtype: "checking", mask: "0000", current_balance: 1523.4, available_balance: 1498.4 },
    { plaid_account_id: `${externalId}-sav`, name: "Savings", official_name: "High Yield Savings", account_type: "depository", subtype: "savings", mask: "1111", current_balance: 8200, available_balance: 8200 },
  ];
}

function demoTransactions(externalId, days = 60) {
  const merchants = [
    ["Corner Grocery", "Corner Grocery", 64.12, ["Food and Drink", "Groceries"]],
    ["COFFEE HOUSE 112", "Coffee House", 4.75, ["Food and Drink", "Coffee"]],
    ["CITY TRANSIT", "", 2.5, ["Travel", "Public Transit"]],
    ["PAYROLL DEPOSIT", "", -2100, ["Transfer", "Payroll"]],
    ["Power & Light Co", "Power & Light", 88.3, ["Service", "Utilities"]],
  ];
  const out = [];
  const today = new Date();
  for (let d = 0; d < days; d += 3) {
    const day = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - d));
    const [name, merchant, amount, category] = merchants[(d / 3) % merchants.length];
    out.push({
      plaid_transaction_id: `${externalId}-tx-${d}`,
      plaid_account_id: `${externalId}-chk`,
      amount,
      date: day.toISOString().slice(0, 10),
      name,
      merchant_name: merchant,
      pending: d === 0,
      category,
    });
  }
  return out;
}

function item(state, user, externalId) {
  const found = state.items[externalId];
  if (!found || found.user_id !== user.id) throw new CapabilityError(404, "Unknown bank link", "unknown_item");
  return found;
}

const dollars = (cents) => Math.round(cents) / 100;

const MAX_TOP_UP_CENTS = 1_000_000;

function topUpCents(payload) {
  const cents = Number(payload.amount_cents);
  if (!Number.isInteger(cents) || cents <= 0 || cents > MAX_TOP_UP_CENTS) {
    throw new CapabilityError(422, "amount_cents must be a whole number of cents between 1 and 1000000", "invalid_amount");
  }
  return cents;
}

// The card a first card payment leaves saved, as the card provider would report it.
function demoCard() {
  return { id: `pm_dev_${randomBytes(6).toString("hex")}`, brand: "visa", last4: "4242", exp_month: 12, exp_year: new Date().getUTCFullYear() + 3, is_default: true };
}

// Card payments run only when the service has a publishable key. The page's stand-in
// of the card script confirms a payment intent; the service credits each intent once,
// for its own user and amount.
function cardPayment(capability, payload, { user, state, publishableKey }) {
  state.paymentIntents ??= {};
  user.payment_methods ??= [];
  switch (capability) {
    case "get_payment_methods":
      return { has_saved_method: user.payment_methods.length > 0, publishable_key: publishableKey, payment_methods: user.payment_methods };
    case "create_payment_intent": {
      const cents = topUpCents(payload);
      const id = `pi_dev_${randomBytes(8).toString("hex")}`;
      state.paymentIntents[id] = { user_id: user.id, amount_cents: cents, status: "requires_confirmation" };
      return { client_secret: `${id}_secret_${randomBytes(12).toString("hex")}`, payment_intent_id: id };
    }
    case "create_payment_intent_saved": {
      const cents = topUpCents(payload);
      if (user.payment_methods.length === 0) throw new CapabilityError(422, "No saved card to charge", "no_saved_method");
      user.balance_cents += cents;
      return { balance_dollars: dollars(user.balance_cents) };
    }
    case "add_credits": {
      const cents = topUpCents(payload);
      if (!payload.payment_intent_id) throw new CapabilityError(403, "Credits are bought by card on this service", "payment_required");
      const intent = state.paymentIntents[payload.payment_intent_id];
      if (!intent || intent.user_id !== user.id) throw new CapabilityError(404, "Unknown payment", "unknown_payment_intent");
      if (intent.status === "credited") throw new CapabilityError(409, "This payment has already been credited", "payment_already_credited");
      if (intent.amount_cents !== cents) throw new CapabilityError(422, "The amount does not match the payment", "amount_mismatch");
      intent.status = "credited";
      if (user.payment_methods.length === 0) user.payment_methods.push(demoCard());
      user.balance_cents += cents;
      return { balance_dollars: dollars(user.balance_cents) };
    }
    default:
      return undefined;
  }
}

export function runCapability(capability, payload, { user, state, publishableKey = "" }) {
  if (publishableKey) {
    const answer = cardPayment(capability, payload, { user, state, publishableKey });
    if (answer !== undefined) return answer;
  }
  switch (capability) {
    case "link_session":
      return { link_token: `link-dev-${randomBytes(8).toString("hex")}` };
    case "exchange_token": {
      if (!payload.public_token) throw new CapabilityError(422, "public_token is required");
      const externalId = `item-dev-${randomBytes(6).toString("hex")}`;
      state.items[externalId] = { user_id: user.id, institution_name: payload.institution_name ?? null };
      return { external_id: externalId };
    }
    case "get_accounts":
      item(state, user, payload.external_id);
      return { accounts: demoAccounts(payload.external_id) };
    case "sync_transactions": {
      item(state, user, payload.external_id);
      const first = !payload.cursor;
      return { added: first ? demoTransactions(payload.external_id) : [], modified: [], removed: [], next_cursor: `cursor-${payload.external_id}`, has_more: false };
    }
    case "get_transactions": {
      const link = item(state, user, payload.external_id);
      // One transaction every third day; a link may say how many it holds (`demo_transactions`).
      const held = Number.isInteger(link.demo_transactions) ? link.demo_transactions : 40;
      const all = demoTransactions(payload.external_id, 3 * held).filter(
        (t) => (!payload.start_date || t.date >= payload.start_date) && (!payload.end_date || t.date <= payload.end_date),
      );
      const offset = Math.max(0, Number(payload.offset) || 0);
      const page = all.slice(offset, offset + 20);
      return { transactions: page, has_more: offset + page.length < all.length, next_offset: offset + page.length, total_transactions: all.length };
    }
    case "get_balance":
      return { balance_dollars: dollars(user.balance_cents) };
    case "get_usage_logs": {
      const mine = state.usage.filter((r) => r.user_id === user.id);
      const limit = Math.max(1, Math.min(500, Number(payload.limit) || 50));
      const logs = mine.slice(-limit).reverse().map(({ user_id, id, ...r }) => r);
      const charged = mine.reduce((n, r) => n + r.total_charged_cents, 0);
      return { total_calls: mine.length, total_charged_dollars: dollars(charged), logs };
    }
    case "get_payment_methods":
      // No publishable key: the billing screen offers developer credits instead of a card form.
      return { has_saved_method: false, publishable_key: "", payment_methods: [] };
    case "create_payment_intent":
    case "create_payment_intent_saved":
      throw new CapabilityError(403, "Card top-ups are in beta and not available here.", "beta_mode");
    case "add_credits": {
      const cents = Number(payload.amount_cents);
      if (!Number.isInteger(cents) || cents <= 0 || cents > 1_000_000) throw new CapabilityError(422, "amount_cents must be a whole number of cents between 1 and 1000000");
      user.balance_cents += cents;
      return { balance_dollars: dollars(user.balance_cents) };
    }
    default:
      throw new CapabilityError(404, `Unknown capability: ${capability}`, "unknown_capability");
  }
}
