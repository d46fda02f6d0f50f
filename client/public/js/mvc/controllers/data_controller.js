import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { show } from "/js/mvc/views/data/show.js";

export class DataController extends ApplicationController {
  async show() {
    this.render(show());
  }
}
