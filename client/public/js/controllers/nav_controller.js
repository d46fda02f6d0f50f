import { Controller } from "@hotwired/stimulus";

// Opens and closes the narrow-window menu of the navigation bar.
export default class extends Controller {
  static targets = ["menu"];

  // Actions

  toggle() {
    this.menuTarget.classList.toggle("hidden");
  }
}
