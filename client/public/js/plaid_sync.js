// Pulling bank data into the local database through the service: the cursor
// sync (new, changed and removed transactions, balances) and the date-range
// backfill. Each page is written before the next call, so an interrupted run
// keeps what it finished.
import { Account } from "/js/mvc/models/account.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { Transaction } from "/js/mvc/models/transaction.js";

/** True when the service refused for lack of credit. */
export function isInsufficientBalance(err) {
  return err?.status === 402 || err?.code === "insufficient_balance";
}

/** Today's calendar date in UTC. */
export const todayUtc = (now = new Date()) => now.toISOString().slice(0, 10);

function plaidCategory(category) {
  if (Array.isArray(category)) return category.join(", ");
  return category ? category : null;
}

/** The columns of a transaction row from one bank transaction (the account id resolved by the caller). */
export function transactionAttrs(tx, accountId) {
  return {
    account_id: accountId,
    amount: tx.amount,
    date: tx.date,
    name: tx.name,
    merchant_name: tx.merchant_name ? tx.merchant_name : null,
    pending: tx.pending === true ? 1 : 0,
    plaid_category: plaidCategory(tx.category),
  };
}

// The paid calls one sync page makes for one bank, in the order made.
export const SYNC_PAGE_CAPABILITIES = ["sync_transactions", "get_accounts"];

/** True when the service client is already sending the page to sign in (a final 401). */
export const leavesForSignIn = (err) => err?.status === 401;

export const STUCK_CURSOR_MESSAGE =
  "The service said more transactions follow but gave no new cursor, so the sync stopped rather than pay for the same page again.";

/**
 * The stored bank items that a run over `items` calls the service for, in order:
 * an element without a service id, or whose item is no longer stored, costs nothing
 * and is left out. The cost confirmation counts these same items.
 */
export async function bankItemsToCall(items) {
  const out = [];
  for (const element of items ?? []) {
    const externalId = element?.proxy_external_id;
    const item = externalId ? await PlaidItem.findByExternalId(externalId) : null;
    if (item) out.push(item);
  }
  return out;
}

// Local account ids by the bank's account id, looked up once per run.
function accountLookup() {
  const ids = new Map();
  return async (plaidAccountId) => {
    if (!ids.has(plaidAccountId)) ids.set(plaidAccountId, (await Account.findByPlaidAccountId(plaidAccountId))?.id ?? null);
    return ids.get(plaidAccountId);
  };
}

// A page goes in as one statement rather than a read and a write per row. A transaction of an account we do not hold (one
// the bank added after the link) is skipped.
async function writeTransactions(transactions, accountIdOf) {
  const entries = [];
  for (const tx of transactions) {
    const accountId = await accountIdOf(tx.plaid_account_id);
    if (accountId != null) entries.push([tx.plaid_transaction_id, transactionAttrs(tx, accountId)]);
  }
  await Transaction.upsertAllByPlaidId(entries);
}

/**
 * Pages of many banks behind paid calls: one page of every bank first, which is
 * what the first confirmation priced; then, while banks say more follow, the
 * rest, each round asked for with its price before any call of it. `step` takes
 * a bank's state, fetches and writes one page and answers the state of the next
 * page (with `pagesLeft` when the service said how many follow), or null when
 * the bank is done. `confirmMore` gets [{ item, pages }] and answers whether to
 * go on; answers false when the user stopped it, true when every bank is done.
 */
async function inPaidRounds(states, step, confirmMore) {
  let open = [];
  for (const state of states) {
    const next = await step(state);
    if (next) open.push(next);
  }
  while (open.length > 0) {
    const asked = open.map((state) => ({ item: state.item, pages: Math.max(1, state.pagesLeft ?? 1) }));
    if (!(await confirmMore(asked))) return false;
    const still = [];
    for (let i = 0; i < open.length; i++) {
      let state = open[i];
      // No more pages than were agreed to: a bank that still has more is asked about again.
      for (let paid = 0; paid < asked[i].pages && state; paid++) state = await step(state);
      if (state) still.push(state);
    }
    open = still;
  }
  return true;
}

const goOn = async () => true;

/**
 * Cursor sync of every item, in order. `onMorePages` is called when an answer
 * says more pages follow; `confirmMore` is asked before any page beyond the first
 * of each bank (see inPaidRounds). Answers false when the user stopped it there.
 * Rejects at the first failure; what was written stays.
 */
export async function syncBankItems(client, items, { onMorePages = () => {}, confirmMore = goOn } = {}) {
  const accountIdOf = accountLookup();
  const step = async ({ item, cursor }) => {
    const externalId = item.proxy_external_id;
    const payload = { external_id: externalId };
    if (cursor) payload.cursor = cursor;
    const page = await client.invoke("sync_transactions", payload);
    // More pages behind the same place would be bought again and again.
    const stuck = page?.has_more === true && (!page.next_cursor || page.next_cursor === cursor);
    const balances = stuck ? null : await client.invoke("get_accounts", { external_id: externalId });

    await writeTransactions([...(page?.added ?? []), ...(page?.modified ?? [])], accountIdOf);
    await Transaction.destroyAllByPlaidId((page?.removed ?? []).map((removed) => removed.plaid_transaction_id));
    if (page?.next_cursor && page.next_cursor !== cursor) await PlaidItem.update(item.id, { cursor: page.next_cursor });
    if (stuck) throw new Error(STUCK_CURSOR_MESSAGE);
    for (const account of balances?.accounts ?? []) {
      await Account.updateBalanceByPlaidAccountId(account.plaid_account_id, account.current_balance, account.available_balance);
    }
    if (page?.has_more !== true) return null;
    onMorePages();
    // How many pages follow is not said: one at a time.
    return { item, cursor: page.next_cursor || cursor };
  };
  const banks = (await bankItemsToCall(items)).map((item) => ({ item, cursor: item.cursor || null }));
  return inPaidRounds(banks, step, confirmMore);
}

/** Pages still to fetch when `offset` of `total` are behind and a page holds `size`. */
export function pagesLeft(offset, total, size) {
  if (!(Number.isFinite(total) && Number.isFinite(size) && size > 0)) return 1;
  return Math.max(1, Math.ceil((total - offset) / size));
}

/**
 * Every transaction from `startDate` through `endDate` of every item, page by
 * page, then one pass that removes duplicate bank transactions. `onPage` gets
 * the next offset and the total after each page that has more behind it;
 * `confirmMore` is asked, with the pages the service says remain, before any page
 * beyond the first of each bank. Answers false when the user stopped it there:
 * what was fetched stays and, as after any interrupted backfill, no duplicate
 * removal runs.
 */
export async function backfillBankItems(client, items, startDate, endDate, { onPage = () => {}, confirmMore = goOn } = {}) {
  const accountIdOf = accountLookup();
  const step = async ({ item, offset }) => {
    const page = await client.invoke("get_transactions", {
      external_id: item.proxy_external_id,
      start_date: startDate,
      end_date: endDate,
      offset,
    });
    await writeTransactions(page?.transactions ?? [], accountIdOf);
    if (page?.has_more !== true) return null;
    const next = Number(page.next_offset);
    // An answer that promises more but does not move on would loop for ever.
    if (!Number.isFinite(next) || next <= offset) return null;
    const total = Number(page.total_transactions);
    onPage(next, page.total_transactions);
    return { item, offset: next, pagesLeft: pagesLeft(next, total, next - offset) };
  };
  const banks = (await bankItemsToCall(items)).map((item) => ({ item, offset: 0 }));
  if (!(await inPaidRounds(banks, step, confirmMore))) return false;
  await Transaction.deduplicateByNaturalKey();
  return true;
}
