import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class BanksController extends ApplicationController {
  async link() {
    this.render(pageHeader("Connect a Bank"));
  }
}
