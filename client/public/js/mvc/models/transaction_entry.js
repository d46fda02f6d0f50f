// The rules of a transaction entered by hand: which date and amount it may
// have, which categories its date's month offers, and how the entry form's
// fields become a stored row.
import { Transaction } from "./transaction.js";
import { Budget, isMonthKey } from "./budget.js";
import { BudgetCategory } from "./budget_category.js";
import { Account } from "./account.js";
import { cents, parseAmount } from "../../money.js";

// Amounts from here up no longer keep their cents in a double.
export const AMOUNT_LIMIT = 1_000_000_000;

// Dates outside these years are typing slips (a five-digit year, 0001): every
// month screen would count them nowhere.
export const FIRST_YEAR = 1900;
export const LAST_YEAR = 2100;

const fieldText = (v) => (v === undefined || v === null ? "" : String(v));

/** Why a typed transaction date is refused, or null for a real calendar date from 1900 to 2100. */
export function dateProblem(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ""));
  const range = `Enter a date from ${FIRST_YEAR} to ${LAST_YEAR}.`;
  if (!match) return String(text ?? "") === "" ? "Enter a date." : range;
  const [y, m, d] = match.slice(1).map(Number);
  if (y < FIRST_YEAR || y > LAST_YEAR) return range;
  const day = new Date(Date.UTC(y, m - 1, d));
  if (day.getUTCMonth() !== m - 1 || day.getUTCDate() !== d) return "Enter a date that exists on the calendar.";
  return null;
}

/** What keeps the entry form's fields from being stored, as the form says it; null when nothing. */
export function entryProblem(data) {
  const date = dateProblem(data.get("date"));
  if (date) return date;
  if (fieldText(data.get("name")).trim() === "") return "Enter a description.";
  const typed = parseAmount(data.get("amount"));
  if (typed.problem) return typed.problem;
  const magnitude = Math.abs(typed.amount);
  if (cents(magnitude) === 0) return "Enter an amount other than 0.";
  if (!(magnitude < AMOUNT_LIMIT)) return "Enter an amount below $1,000,000,000.";
  return null;
}

/** The categories that a transaction dated `date` may take, and whether its month has a budget. */
export async function categoryChoice(date) {
  const month = String(date ?? "").slice(0, 7);
  if (!isMonthKey(month)) return { month: "", categories: [], hasBudget: false };
  const [budget, categories] = await Promise.all([Budget.findByMonth(month), BudgetCategory.forMonths([month])]);
  return { month, categories, hasBudget: budget !== null };
}

/**
 * Stores a transaction entered by hand from the entry form's fields (anything
 * with `get`, such as FormData). Without an account it goes to Cash.
 */
export async function createFromFormData(data) {
  const problem = entryProblem(data);
  if (problem) throw new RangeError(problem);
  const income = data.get("transaction_type") === "income";
  const accountField = fieldText(data.get("account_id"));
  const accountId = accountField !== ""
    ? parseInt(accountField, 10)
    : (await Account.findOrCreateCash()).id;
  // Income is always money in. An expense typed with a minus is a refund: money
  // back into its category, which lowers what the category has spent.
  const typed = parseAmount(data.get("amount")).amount;
  const magnitude = Math.abs(typed);
  const categoryField = fieldText(data.get("budget_category_id"));
  const notes = fieldText(data.get("notes"));
  const created = await Transaction.create({
    name: fieldText(data.get("name")).trim(),
    amount: income || typed < 0 ? -magnitude : magnitude,
    date: fieldText(data.get("date")),
    is_income: income ? 1 : 0,
    account_id: accountId,
    // Income has no category; its field is hidden then.
    budget_category_id: income || categoryField === "" ? null : parseInt(categoryField, 10),
    notes: notes === "" ? null : notes,
    pending: 0,
    untracked: 0,
  });
  // The select follows the date's month once its answer arrives; a category
  // chosen before that still belongs to the month shown when it was chosen.
  if (created?.budget_category_id == null) return created;
  await Transaction.keepCategoriesInMonth([created.id]);
  return Transaction.find(created.id);
}
