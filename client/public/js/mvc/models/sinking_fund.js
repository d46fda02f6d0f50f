import { ApplicationModel } from "./application_model.js";

function checkAmount(amount) {
  if (typeof amount !== "number" || !Number.isFinite(amount) || amount <= 0) {
    throw new RangeError(`Amount must be a number greater than 0, got ${String(amount)}`);
  }
}

export class SinkingFund extends ApplicationModel {
  static get tableName() {
    return "sinking_funds";
  }

  static async all() {
    return this.exec("SELECT * FROM sinking_funds ORDER BY name");
  }

  static async deposit(id, amount) {
    checkAmount(amount);
    await this.run(
      "UPDATE sinking_funds SET current_amount = current_amount + ?, updated_at = ? WHERE id = ?",
      [amount, this.now(), id],
    );
  }

  // A fund never goes below 0.
  static async withdraw(id, amount) {
    checkAmount(amount);
    await this.run(
      "UPDATE sinking_funds SET current_amount = MAX(0, current_amount - ?), updated_at = ? WHERE id = ?",
      [amount, this.now(), id],
    );
  }
}
