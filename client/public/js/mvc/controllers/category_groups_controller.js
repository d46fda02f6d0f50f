import { ApplicationController, handlePress, handleSubmit } from "/js/mvc/controllers/application_controller.js";
import { CategoryGroup } from "/js/mvc/models/category_group.js";
import { isMonthKey } from "/js/mvc/models/budget.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { form } from "/js/mvc/views/category_groups/form.js";
import { currentMonth } from "/js/mvc/views/shared/_helpers.js";
import { BudgetsController, BACK_TO_BUDGET } from "/js/mvc/controllers/budgets_controller.js";

// Groups belong to no month, so the edit page returns to today's month; a new
// group returns to the month the user made it from (today's when none is named),
// where the next "+ Category" in it is meant to land.
const returnPath = (month = currentMonth()) => `/budgets/${month}`;

export class CategoryGroupsController extends ApplicationController {
  async new({ month } = {}) {
    const shownMonth = isMonthKey(month) ? month : currentMonth();
    const back = returnPath(shownMonth);
    if (!this.renderModal(form({ group: {} }), { onClose: () => this.navigate(back) })) return;
    const el = document.getElementById("new-group-form");
    el?.querySelector('[name="name"]')?.focus();
    handleSubmit(el, "category_groups", async (data) => {
      await CategoryGroup.create({ name: String(data.get("name") ?? ""), position: 0 });
      // Emptied directly: the close callback would navigate a second time.
      const host = document.getElementById("modal");
      if (host) host.innerHTML = "";
      this.navigate(back);
    });
    await this.drawPageUnder(BudgetsController, "show", { month: shownMonth });
  }

  async edit({ id }) {
    const groupId = Number(id);
    const group = await CategoryGroup.find(groupId);
    if (!group) {
      this.renderNotFound(`No category group with id ${id}`, BACK_TO_BUDGET);
      return;
    }
    const back = returnPath();

    if (!this.render(form({ group }))) return;
    const el = document.getElementById("edit-group-form");
    el?.querySelector('[name="name"]')?.focus();
    handleSubmit(el, "category_groups", async (data) => {
      await CategoryGroup.update(groupId, { name: String(data.get("name") ?? "") });
      this.navigate(back);
    });
    handlePress(document.getElementById("delete-group-btn"), el, "category_groups", async () => {
      if (!(await confirmDialog(`Delete "${group.name}"?`))) return;
      await CategoryGroup.destroy(groupId);
      this.navigate(back);
    }, { verb: "Delete" });
  }
}
