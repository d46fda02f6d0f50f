import { Controller } from "@hotwired/stimulus";

// Income has no category: the field hides while "Income" is chosen.
export default class extends Controller {
  static targets = ["categoryField"];

  // Actions

  toggle(event) {
    if (!this.hasCategoryFieldTarget) return;
    this.categoryFieldTarget.classList.toggle("hidden", event.target.value === "income");
  }
}
