import { ApplicationController, attemptSave, handlePress, handleSubmit, showRefusal } from "/js/mvc/controllers/application_controller.js";
import { BACK_TO_BUDGET, BudgetsController, currentUserId, notAMonth } from "/js/mvc/controllers/budgets_controller.js";
import { Budget, isMonthKey } from "/js/mvc/models/budget.js";
import { BudgetCategory } from "/js/mvc/models/budget_category.js";
import { CategoryGroup } from "/js/mvc/models/category_group.js";
import { Transaction } from "/js/mvc/models/transaction.js";
import { watchNextPages } from "/js/mvc/paginator.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { newCategory, edit, backPath, deleteQuestion } from "/js/mvc/views/budget_categories/edit.js";
import { transactions, transactionRow } from "/js/mvc/views/budget_categories/transactions.js";
import { copyFrom as copyFromView } from "/js/mvc/views/budget_categories/copy_from.js";
import { currentMonth } from "/js/mvc/views/shared/_helpers.js";
import { parseAmountOr } from "/js/money.js";

const PER_PAGE = 30;

const text = (data, name) => String(data.get(name) ?? "");

// The form's fields as a category's attributes, or the reason its planned amount
// is refused (an empty field plans 0).
function categoryAttrs(form, data) {
  const emoji = text(data, "emoji");
  const planned = parseAmountOr(text(data, "planned_amount"), 0);
  if (planned.problem) return { problem: planned.problem };
  return {
    attrs: {
      name: text(data, "name"),
      emoji: emoji === "" ? null : emoji,
      planned_amount: planned.amount,
      // The hidden field of the same name only carries the group the modal opened with.
      category_group_id: parseInt(form.querySelector('select[name="category_group_id"]')?.value, 10),
    },
  };
}

const noCategory = (id) => `No budget category with id ${id}`;

function closeModal() {
  const host = document.getElementById("modal");
  if (host) host.innerHTML = "";
}

export class BudgetCategoriesController extends ApplicationController {
  async new({ budget_id, category_group_id } = {}) {
    const budgetId = parseInt(budget_id, 10);
    const groupId = parseInt(category_group_id, 10);
    const [groups, budget] = await Promise.all([
      CategoryGroup.all(),
      Number.isInteger(budgetId) ? Budget.find(budgetId) : null,
    ]);
    const month = budget?.month ? String(budget.month).slice(0, 7) : currentMonth();
    const returnPath = `/budgets/${month}`;
    // A category outside any budget would show in no month at all: said up front, and again on submit.
    const missing = budget ? "" : budget_id ? `No budget with id ${budget_id}` : "No budget given for the new category";

    const shown = this.renderModal(newCategory({ groups, budget_id: budgetId, category_group_id: groupId, error: missing }), {
      onClose: () => this.navigate(returnPath),
    });
    if (!shown) return;
    const form = document.getElementById("new-category-form");
    form?.querySelector('[name="name"]')?.focus();
    handleSubmit(form, "budget_categories", async (data) => {
      if (!budget) throw new Error(missing);
      const { attrs, problem } = categoryAttrs(form, data);
      if (problem) return showRefusal(form, problem);
      const { name, emoji, planned_amount, category_group_id: groupChosen } = attrs;
      await BudgetCategory.create({
        name,
        emoji,
        planned_amount,
        budget_id: parseInt(text(data, "budget_id"), 10),
        category_group_id: groupChosen,
      });
      closeModal();
      this.navigate(returnPath);
    });
    await this.drawPageUnder(BudgetsController, "show", { month });
  }

  async copyFrom({ month, from_month } = {}) {
    // Both months are keys, or nothing is read or written.
    const bad = [month, from_month].filter((m) => !isMonthKey(m));
    if (bad.length > 0) {
      this.renderNotFound(notAMonth(bad[0]), isMonthKey(month) ? { href: `/budgets/${month}`, label: "Budget" } : BACK_TO_BUDGET);
      return;
    }
    // Only the user's own click on the Budget screen's copy link copies at once.
    // Reached any other way (an address returned to after sign-in, Back or
    // Forward), the screen shows what it would copy, and writes nothing until
    // its button is pressed.
    if (this.byClick) {
      await this._copy(month, from_month);
      return;
    }
    const [target, source] = await Promise.all([Budget.findByMonth(month), Budget.findByMonth(from_month)]);
    const present = target ? await BudgetCategory.forBudget(target.id) : [];
    // A month that already shows categories is not filled a second time.
    if (present.length > 0) {
      this.navigate(`/budgets/${month}`, { replace: true });
      return;
    }
    const categories = source ? await BudgetCategory.where({ budget_id: source.id }) : [];
    if (!this.render(copyFromView({ month, fromMonth: from_month, categories }))) return;
    const button = document.getElementById("copy-from-btn");
    handlePress(button, button?.parentElement, "budget_categories", () => this._copy(month, from_month),
      { verb: "Copy", position: "afterend" });
  }

  // The copy itself; the model copies nothing into a month that already shows
  // categories, also when two copies race.
  async _copy(month, fromMonth) {
    const [target, source] = await Promise.all([
      Budget.findOrCreateForMonth(month, currentUserId()),
      Budget.findByMonth(fromMonth),
    ]);
    if (source) await BudgetCategory.copyFromBudget(source.id, target.id);
    // The copy leaves no history entry of its own behind.
    this.navigate(`/budgets/${month}`, { replace: true });
  }

  async edit({ id }) {
    const categoryId = Number(id);
    const [category, groups] = await Promise.all([BudgetCategory.find(categoryId), CategoryGroup.all()]);
    if (!category) {
      this.renderNotFound(noCategory(id), BACK_TO_BUDGET);
      return;
    }
    const budget = await Budget.find(category.budget_id);
    const back = backPath(budget);

    if (!this.render(edit({ category, groups, budget }))) return;
    const form = document.getElementById("edit-category-form");
    form?.querySelector('[name="name"]')?.focus();
    handleSubmit(form, "budget_categories", async (data) => {
      const { attrs, problem } = categoryAttrs(form, data);
      if (problem) return showRefusal(form, problem);
      await BudgetCategory.update(categoryId, attrs);
      this.navigate(back);
    });
    handlePress(document.getElementById("delete-category-btn"), form, "budget_categories", async () => {
      const holdings = await BudgetCategory.holdings(categoryId);
      if (!(await confirmDialog(deleteQuestion(`"${category.name}"`, holdings)))) return;
      await BudgetCategory.destroy(categoryId);
      this.navigate(back);
    }, { verb: "Delete" });
  }

  async transactions() {
    // The path's digits name the category, whatever a query parameter says.
    const id = Number(/^\/budget_categories\/(\d+)/.exec(location.pathname)?.[1]);
    const [category, totalSpent] = await Promise.all([BudgetCategory.find(id), BudgetCategory.spentAmount(id)]);
    if (!category) {
      this.renderNotFound(noCategory(id), BACK_TO_BUDGET);
      return;
    }
    const budget = await Budget.find(category.budget_id);

    // Live transactions assigned to the category directly or through a split, each once.
    const paginator = Transaction.budgetCategoryPage(id, PER_PAGE);
    const first = await paginator.next();
    const shown = { ...category, budget_month: budget?.month ? String(budget.month).slice(0, 7) : null };
    if (this.render(transactions({ category: shown, transactions: first, totalSpent, paginator }))) this._watchScroll(paginator);
  }

  _watchScroll(paginator) {
    watchNextPages(paginator, (rows) => rows.map(transactionRow).join(""), { tag: "budget_categories" });
  }
}
