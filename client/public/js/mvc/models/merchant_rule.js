import { ApplicationModel } from "./application_model.js";

const WITH_CATEGORY = `SELECT mr.*, bc.name AS category_name
   FROM merchant_rules mr
   INNER JOIN budget_categories bc ON bc.id = mr.budget_category_id`;

export class MerchantRule extends ApplicationModel {
  static get tableName() {
    return "merchant_rules";
  }

  static async all() {
    return this.exec(`${WITH_CATEGORY} ORDER BY mr.pattern`);
  }

  // Patterns may come from an imported file, so they are matched as plain
  // text, never compiled into a regular expression.
  static async matchForTransaction(transactionName) {
    const rules = await this.exec(WITH_CATEGORY);
    const name = String(transactionName ?? "").toLowerCase();
    return (
      rules.find((rule) => {
        const pattern = rule.pattern == null ? "" : String(rule.pattern);
        return pattern !== "" && name.includes(pattern.toLowerCase());
      }) ?? null
    );
  }
}
