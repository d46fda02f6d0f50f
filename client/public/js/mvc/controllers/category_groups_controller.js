import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class CategoryGroupsController extends ApplicationController {
  async new() {
    this.render(pageHeader("New Group"));
  }

  async edit() {
    this.render(pageHeader("Edit Group"));
  }
}
