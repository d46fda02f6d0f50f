// The home screen. It only reads: the month's budget is made by the budget screen.
import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { monthFigures } from "/js/mvc/controllers/budgets_controller.js";
import { Account } from "/js/mvc/models/account.js";
import { Budget } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { PlaidItem } from "/js/mvc/models/plaid_item.js";
import { SinkingFund } from "/js/mvc/models/sinking_fund.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { show, isOverBudget } from "/js/mvc/views/dashboard/show.js";
import { incomeModal } from "/js/mvc/views/budgets/income_modal.js";
import { currentMonth, monthLabel } from "/js/mvc/views/shared/_helpers.js";
import { report } from "/js/report.js";

export const RECENT_LIMIT = 8;
export const FUND_LIMIT = 4;

export class DashboardController extends ApplicationController {
  async show() {
    const month = currentMonth();
    // Every read in flight together: on the desktop each is a round trip to the shell.
    const monthData = Budget.findByMonth(month).then(async (budget) => {
      if (!budget) return { budget, categories: [], incomeTransactions: [] };
      const [categories, incomeTransactions] = await Promise.all([
        BudgetCategory.forBudgetWithSpent(budget.id),
        Transaction.incomeForMonth(month),
      ]);
      return { budget, categories, incomeTransactions };
    });
    const [{ budget, categories, incomeTransactions }, plaidItems, accounts, funds, unassignedCount, recentRows] =
      await Promise.all([
        monthData,
        PlaidItem.all(),
        Account.all(),
        SinkingFund.all(),
        Transaction.unassignedCount(),
        Transaction.recent(RECENT_LIMIT),
      ]);

    let figures = { totalIncome: 0, totalSpent: 0, remaining: 0, toAssign: 0 };
    if (budget) {
      const { totalIncome, toAssign } = monthFigures({ budget, categories, incomeTransactions });
      const totalSpent = categories.reduce((sum, c) => sum + c.spent, 0);
      figures = { totalIncome, totalSpent, remaining: totalIncome - totalSpent, toAssign };
    }

    // Each row reads its own category, of whatever month; a split one counts
    // through its parts, whatever its own category says.
    const recent = recentRows.map((t) => ({ ...t, category_name: t.is_split ? null : t.category_name ?? null }));

    this.render(show({
      month: monthLabel(month),
      monthKey: month,
      budget,
      ...figures,
      categories,
      overBudgetCategories: categories.filter(isOverBudget),
      recentTransactions: recent,
      accounts,
      sinkingFunds: funds.slice(0, FUND_LIMIT),
      plaidItems,
      unassignedCount,
    }));
    // Overtaken by a newer screen: its elements are not ours to bind.
    if (this.isStale) return;

    document.getElementById("income-modal-btn")?.addEventListener("click", async () => {
      try {
        const transactions = await Transaction.incomeForMonth(month);
        this.renderModal(incomeModal({ month, transactions }));
      } catch (err) {
        report("dashboard", "income list failed", err);
      }
    });
  }
}
