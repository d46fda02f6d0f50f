import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { Budget, isMonthKey } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { CategoryGroup } from "/js/mvc/models/category_group.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { show, rowFigures, summaryTiles } from "/js/mvc/views/budgets/show.js";
import { incomeModal } from "/js/mvc/views/budgets/income_modal.js";
import { currentMonth, monthLabel } from "/js/mvc/views/shared/_helpers.js";
import { report } from "/js/report.js";

/** The signed-in user's id from `qvx_user`, or 1. Only new budget rows record it. */
export function currentUserId() {
  try {
    const id = JSON.parse(localStorage.getItem("qvx_user") ?? "null")?.id;
    return id ?? 1;
  } catch {
    return 1;
  }
}

/** Income, Assigned and To Assign of a month; a missing number counts as 0. */
export function monthFigures({ budget, categories, incomeTransactions }) {
  const income = incomeTransactions.reduce((sum, t) => sum + Math.abs(Number(t.amount) || 0), 0);
  const totalIncome = income + (Number(budget?.total_income) || 0);
  const totalAssigned = categories.reduce((sum, c) => sum + (Number(c.planned_amount) || 0), 0);
  return { totalIncome, totalAssigned, toAssign: totalIncome - totalAssigned };
}

/** The not-found text of a month key that is not of the form YYYY-MM. */
export const notAMonth = (month) =>
  month === undefined || month === "" ? "No month given (expected YYYY-MM)" : `Not a month: ${month} (expected YYYY-MM)`;
export const BACK_TO_BUDGET = { href: "/budgets", label: "Budget" };

function monthStart(month, offset) {
  const [y, m] = String(month).split("-").map(Number);
  // Set apart from the constructor, which reads the years 0 to 99 as 1900 to 1999.
  const d = new Date(2000, 0, 1);
  d.setFullYear(y, m - 1 + offset, 1);
  return d;
}

const keyOf = (d) => `${String(d.getFullYear()).padStart(4, "0")}-${String(d.getMonth() + 1).padStart(2, "0")}`;

export class BudgetsController extends ApplicationController {
  // Only sends the user on, so it replaces its own history entry: Back from the
  // month page must not land here and be sent forward again.
  async current() {
    this.navigate(`/budgets/${currentMonth()}`, { replace: true });
  }

  async show({ month }) {
    // The budget row is keyed by the month, so a malformed key would store a junk row.
    if (!isMonthKey(month)) {
      this.renderNotFound(notAMonth(month), BACK_TO_BUDGET);
      return;
    }
    const [budget, groups] = await Promise.all([
      Budget.findOrCreateForMonth(month, this._userId()),
      CategoryGroup.all(),
    ]);
    const prevMonth = this._offsetMonth(month, -1);
    const categories = await BudgetCategory.forBudgetWithSpent(budget.id);
    const [incomeTransactions, canCopy] = await Promise.all([
      Transaction.incomeForMonth(month),
      categories.length === 0 ? this._hasCategories(prevMonth) : true,
    ]);
    const figures = monthFigures({ budget, categories, incomeTransactions });

    const drawn = this.render(show({
      budget,
      month,
      groups,
      categories,
      ...figures,
      prevMonth,
      nextMonth: this._offsetMonth(month, 1),
      monthOptions: this._monthOptions(month),
      canCopy,
    }));
    if (!drawn) return;
    this._followPlannedEdits({ budget, categories, incomeTransactions });

    document.getElementById("budget-month-select")?.addEventListener("change", (event) => {
      this.navigate(`/budgets/${event.target.value}`);
    });
    // On the summary rather than the tile, which is drawn again after each planned edit.
    document.getElementById("budget-summary")?.addEventListener("click", async (event) => {
      if (!(event.target instanceof Element) || !event.target.closest("#income-modal-btn")) return;
      try {
        const transactions = await Transaction.incomeForMonth(month);
        this.renderModal(incomeModal({ month, transactions }));
      } catch (err) {
        report("budgets", "income list failed", err);
      }
    });
  }

  // Whether a month's budget has categories that a copy would show.
  async _hasCategories(month) {
    const budget = await Budget.findByMonth(month);
    return budget ? (await BudgetCategory.forBudget(budget.id)).length > 0 : false;
  }

  // A planned amount saved in a row changes its Left and bar and the month's
  // tiles at once, from the same figures a fresh load computes.
  _followPlannedEdits({ budget, categories, incomeTransactions }) {
    document.getElementById("budget-groups")?.addEventListener("budget-category:saved", (event) => {
      const { id, planned_amount } = event.detail ?? {};
      const cat = categories.find((c) => Number(c.id) === Number(id));
      if (!cat) return;
      cat.planned_amount = planned_amount;
      const row = document.getElementById(`budget_category_${Number(id)}`);
      const { leftCell, bar } = rowFigures(cat);
      const left = row?.querySelector("[data-budget-category-left]");
      if (left) left.outerHTML = leftCell;
      const slot = row?.querySelector("[data-budget-category-bar]");
      if (slot) slot.innerHTML = bar;
      const summary = document.getElementById("budget-summary");
      if (summary) summary.innerHTML = summaryTiles(monthFigures({ budget, categories, incomeTransactions }));
    });
  }

  _userId() {
    return currentUserId();
  }

  _offsetMonth(month, offset) {
    return keyOf(monthStart(month, offset));
  }

  _monthOptions(month) {
    const options = [];
    for (let offset = -6; offset <= 3; offset++) {
      const key = keyOf(monthStart(month, offset));
      options.push([monthLabel(key), key]);
    }
    return options;
  }
}
