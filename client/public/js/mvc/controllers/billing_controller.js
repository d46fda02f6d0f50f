import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class BillingController extends ApplicationController {
  async show() {
    this.render(pageHeader("Billing"));
  }
}
