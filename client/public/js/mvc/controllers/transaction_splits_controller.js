import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class TransactionSplitsController extends ApplicationController {
  async new() {
    this.render(pageHeader("Split Transaction"));
  }
}
