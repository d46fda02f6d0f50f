import { Controller } from "@hotwired/stimulus";

// Opens and closes the narrow-window menu of the navigation bar. Choosing a page
// closes it, so the new screen is not left under an open menu.
export default class extends Controller {
  static targets = ["menu"];

  // Lifecycle

  connect() {
    this.element.addEventListener("click", this.#closeOnChoice);
  }

  disconnect() {
    this.element.removeEventListener("click", this.#closeOnChoice);
  }

  // Actions

  toggle() {
    this.menuTarget.classList.toggle("hidden");
  }

  close() {
    this.menuTarget.classList.add("hidden");
  }

  // Callbacks

  #closeOnChoice = (event) => {
    if (event.target instanceof Element && event.target.closest("[data-navigate]")) this.close();
  };
}
