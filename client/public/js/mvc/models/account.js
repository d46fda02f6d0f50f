import { ApplicationModel, assertMoney } from "./application_model.js";
import { roundCents } from "../../money.js";

const WITH_INSTITUTION = `SELECT a.*, pi.institution_name
   FROM accounts a
   INNER JOIN plaid_items pi ON pi.id = a.plaid_item_id`;

// Fixed text, no outside values: the cash item is the same on every database.
const INSERT_CASH_ITEM = `INSERT INTO plaid_items
  (user_id, institution_name, institution_id, item_id, access_token, created_at, updated_at)
  VALUES (1, 'Cash', 'cash', 'cash', 'cash', datetime('now'), datetime('now'))`;

export class Account extends ApplicationModel {
  static get tableName() {
    return "accounts";
  }

  static async all() {
    return this.exec(`${WITH_INSTITUTION} ORDER BY pi.institution_name, a.name`);
  }

  static async find(id) {
    const rows = await this.exec(`${WITH_INSTITUTION} WHERE a.id = ?`, [id]);
    return rows[0] ?? null;
  }

  static async findByPlaidAccountId(plaidAccountId) {
    const rows = await this.exec("SELECT * FROM accounts WHERE plaid_account_id = ?", [
      plaidAccountId,
    ]);
    return rows[0] ?? null;
  }

  // Plain equality on purpose: a NULL in any part of the key matches nothing,
  // so an account without a mask is never mistaken for another.
  static async findByNaturalKey(institutionName, mask, accountType, subtype) {
    const rows = await this.exec(
      `SELECT a.* FROM accounts a
         INNER JOIN plaid_items pi ON pi.id = a.plaid_item_id
        WHERE pi.institution_name = ? AND a.mask = ? AND a.account_type = ? AND a.subtype = ?
        LIMIT 1`,
      [institutionName, mask, accountType, subtype],
    );
    return rows[0] ?? null;
  }

  static async updateBalanceByPlaidAccountId(plaidAccountId, currentBalance, availableBalance) {
    assertMoney("current_balance", currentBalance);
    assertMoney("available_balance", availableBalance);
    await this.run(
      `UPDATE accounts SET current_balance = ?, available_balance = ?, updated_at = ?
        WHERE plaid_account_id = ?`,
      [currentBalance, availableBalance, this.now(), plaidAccountId],
    );
  }

  static async findOrCreateCash() {
    const existing = await this.exec("SELECT * FROM accounts WHERE plaid_account_id = 'cash'");
    if (existing[0]) return existing[0];

    const items = await this.exec("SELECT id FROM plaid_items WHERE institution_id = 'cash'");
    let itemId = items[0]?.id;
    if (itemId == null) {
      await this.run(INSERT_CASH_ITEM);
      const rows = await this.exec("SELECT last_insert_rowid() AS id");
      itemId = rows[0]?.id;
    }
    return this.create({
      plaid_item_id: itemId,
      plaid_account_id: "cash",
      name: "Cash",
      official_name: "Cash",
      account_type: "cash",
      subtype: "manual",
      current_balance: 0,
      available_balance: 0,
    });
  }

  static async upsertByPlaidAccountId(plaidAccountId, attrs) {
    const existing = await this.findByPlaidAccountId(plaidAccountId);
    if (existing) return this.update(existing.id, attrs);
    return this.create({ ...attrs, plaid_account_id: plaidAccountId });
  }

  static async totalBalance() {
    const rows = await this.exec(
      "SELECT COALESCE(SUM(current_balance), 0) AS total FROM accounts",
    );
    return roundCents(rows[0]?.total);
  }
}
