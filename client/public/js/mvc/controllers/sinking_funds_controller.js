import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class SinkingFundsController extends ApplicationController {
  async index() {
    this.render(pageHeader("Sinking Funds"));
  }

  async new() {
    this.render(pageHeader("New Sinking Fund"));
  }

  // There is no page of a single one; replacing the entry keeps Back usable.
  async show() {
    this.navigate("/sinking_funds", { replace: true });
  }
}
