import { ApplicationController } from "/js/mvc/controllers/application_controller.js";
import { show } from "/js/mvc/views/billing/show.js";

// The page only draws the frame; the `billing` markup controller loads what the service reports.
export class BillingController extends ApplicationController {
  async show() {
    this.render(show());
  }
}
