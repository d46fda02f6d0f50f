import { ApplicationModel } from "./application_model.js";
import { Account } from "./account.js";
import { Transaction } from "./transaction.js";

export class PlaidItem extends ApplicationModel {
  static get tableName() {
    return "plaid_items";
  }

  static async all() {
    return this.exec("SELECT * FROM plaid_items ORDER BY institution_name");
  }

  static async findByExternalId(externalId) {
    const rows = await this.exec("SELECT * FROM plaid_items WHERE proxy_external_id = ?", [
      externalId,
    ]);
    return rows[0] ?? null;
  }

  /**
   * Deletes the item, the accounts of it that the user was shown (`accountIds`)
   * and all their transactions, soft-deleted ones and split parts included.
   * The item goes last, so a failure on the way leaves it listed for another try.
   */
  static async disconnect(id, accountIds) {
    await Transaction.destroyAllForAccounts(accountIds);
    for (const accountId of accountIds) await Account.destroy(accountId);
    await this.destroy(id);
  }

  // A re-link rewrites only what the caller passes; the item id, the marker
  // token and the sync cursor stay. The bank's own token never reaches us.
  static async upsertByExternalId(externalId, attrs) {
    const existing = await this.findByExternalId(externalId);
    if (existing) return this.update(existing.id, attrs);
    return this.create({
      ...attrs,
      proxy_external_id: externalId,
      item_id: externalId,
      access_token: "proxy",
    });
  }
}
