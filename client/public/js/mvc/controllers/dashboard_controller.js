import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { escape, pageHeader } from "slabwork-js";
import { currentMonth, monthLabel } from "/js/mvc/views/shared/_helpers.js";

export class DashboardController extends ApplicationController {
  async show() {
    this.render(pageHeader(escape(monthLabel(currentMonth()))));
  }
}
