import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class AccountsController extends ApplicationController {
  async index() {
    this.render(pageHeader("Connected Accounts"));
  }

  // There is no page of a single one; replacing the entry keeps Back usable.
  async show() {
    this.navigate("/accounts", { replace: true });
  }
}
