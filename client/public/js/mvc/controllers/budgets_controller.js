import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";
import { currentMonth } from "/js/mvc/views/shared/_helpers.js";

export class BudgetsController extends ApplicationController {
  async show() {
    this.render(pageHeader("Budget"));
  }

  // Only sends the user on, so it replaces its own history entry: Back from the
  // month page must not land here and be sent forward again.
  async current() {
    this.navigate(`/budgets/${currentMonth()}`, { replace: true });
  }
}
