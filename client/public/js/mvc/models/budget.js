import { ApplicationModel } from "./application_model.js";

// A month key, optionally followed by the day of a date in that month.
const MONTH_OR_DATE = /^(\d{4})-(0[1-9]|1[0-2])(-\d{2})?$/;

export function isMonthKey(value) {
  return typeof value === "string" && value.length === 7 && MONTH_OR_DATE.test(value);
}

function invalidMonth(value) {
  return new RangeError(`Invalid month ${JSON.stringify(value)}: expected YYYY-MM`);
}

export class Budget extends ApplicationModel {
  static get tableName() {
    return "budgets";
  }

  // Stored months are YYYY-MM-01, so the key and any date of the month match.
  // The stored text begins with the key exactly when it sorts from the key up to
  // the key with its last digit raised by one ("2026-09" to "2026-0:"), a range
  // the month index can answer.
  static async findByMonth(month) {
    if (typeof month !== "string" || !MONTH_OR_DATE.test(month)) throw invalidMonth(month);
    const key = month.slice(0, 7);
    const after = key.slice(0, 6) + String.fromCharCode(key.charCodeAt(6) + 1);
    const rows = await this.exec("SELECT * FROM budgets WHERE month >= ? AND month < ?", [key, after]);
    return rows[0] ?? null;
  }

  // Checked before anything is read or written, so a bad route never stores a junk budget.
  static async findOrCreateForMonth(month, userId) {
    if (!isMonthKey(month)) throw invalidMonth(month);
    const existing = await this.findByMonth(month);
    if (existing) return existing;
    try {
      return await this.create({ month: `${month}-01`, user_id: userId, total_income: 0.0 });
    } catch (err) {
      // Two loads of one month at once (a quick month switch, say) both find nothing;
      // the later insert meets the earlier one's row, and that row is the answer.
      const created = await this.findByMonth(month);
      if (created) return created;
      throw err;
    }
  }

  static async recent(limit = 12) {
    return this.exec("SELECT * FROM budgets ORDER BY month DESC LIMIT ?", [limit]);
  }
}
