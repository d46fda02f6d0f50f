import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { pageHeader } from "slabwork-js";

export class BudgetCategoriesController extends ApplicationController {
  async new() {
    this.render(pageHeader("New Category"));
  }

  async copyFrom() {
    this.render(pageHeader("Copy Categories"));
  }

  async edit() {
    this.render(pageHeader("Edit Category"));
  }

  async transactions() {
    this.render(pageHeader("Category"));
  }
}
