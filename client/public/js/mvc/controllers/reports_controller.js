import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class ReportsController extends ApplicationController {
  async index() {
    this.render(pageHeader("Reports"));
  }
}
