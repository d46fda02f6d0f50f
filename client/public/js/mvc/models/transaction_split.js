import { ApplicationModel } from "./application_model.js";

export class TransactionSplit extends ApplicationModel {
  static get tableName() {
    return "transaction_splits";
  }

  static async forTransaction(transactionId) {
    return this.exec(
      `SELECT ts.*, bc.name AS category_name, bc.emoji AS category_emoji
         FROM transaction_splits ts
         INNER JOIN budget_categories bc ON bc.id = ts.budget_category_id
        WHERE ts.transaction_id = ?
        ORDER BY ts.id`,
      [transactionId],
    );
  }

  static async destroyForTransaction(transactionId) {
    await this.run("DELETE FROM transaction_splits WHERE transaction_id = ?", [transactionId]);
  }
}
