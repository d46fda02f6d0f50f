// Writes a completed bank link into the local database: the bank item, then
// each of its accounts, found again by bank id or, after a re-link that handed
// out new ids, by institution, mask, type and subtype.
import { Account } from "/js/mvc/models/account.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";

const missing = (v) => v === null || v === undefined;

// The model's lookup takes any one match. Rows this link has already written
// are not candidates: two accounts of one result that share the natural key
// must end as two rows, not one overwritten by the other.
async function findByNaturalKey(institutionName, account, written) {
  const { mask, account_type: accountType, subtype } = account;
  if ([institutionName, mask, accountType, subtype].some(missing)) return null;
  const first = await Account.findByNaturalKey(institutionName, mask, accountType, subtype);
  if (!first || !written.has(first.id)) return first;

  const candidates = await Account.where({ mask, account_type: accountType, subtype });
  const institutions = new Map();
  for (const row of candidates.sort((a, b) => a.id - b.id)) {
    if (written.has(row.id)) continue;
    if (!institutions.has(row.plaid_item_id)) {
      institutions.set(row.plaid_item_id, (await PlaidItem.find(row.plaid_item_id))?.institution_name ?? null);
    }
    if (institutions.get(row.plaid_item_id) === institutionName) return row;
  }
  return null;
}

/** Resolves to the stored bank item row; rejects with the failing statement's error (earlier writes stay). */
export async function storePlaidConnection({ external_id, institution_name, accounts }) {
  const item = await PlaidItem.upsertByExternalId(external_id, {
    institution_name: institution_name || "Unknown",
    user_id: 1,
  });

  const written = new Set();
  for (const account of accounts ?? []) {
    const attrs = {
      plaid_item_id: item.id,
      plaid_account_id: account.plaid_account_id,
      name: account.name,
      official_name: account.official_name,
      account_type: account.account_type,
      subtype: account.subtype,
      current_balance: account.current_balance,
      available_balance: account.available_balance,
      mask: account.mask,
    };
    const existing =
      (await Account.findByPlaidAccountId(account.plaid_account_id)) ??
      (await findByNaturalKey(institution_name, account, written));
    const row = existing ? await Account.update(existing.id, attrs) : await Account.create(attrs);
    if (row) written.add(row.id);
  }
  return item;
}
