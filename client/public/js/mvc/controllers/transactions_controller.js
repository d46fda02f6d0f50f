import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class TransactionsController extends ApplicationController {
  async index() {
    this.render(pageHeader("Transactions"));
  }

  async unassigned() {
    this.render(pageHeader("Unassigned Transactions"));
  }

  async new() {
    this.render(pageHeader("Add Transaction"));
  }

  // There is no page of a single one; replacing the entry keeps Back usable.
  async show() {
    this.navigate("/transactions", { replace: true });
  }
}
