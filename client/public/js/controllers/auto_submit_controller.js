import { Controller } from "@hotwired/stimulus";

export const AUTO_SUBMIT_DELAY_MS = 350;

// Submits its form when a filter changes: at once, or after a pause in typing.
export default class extends Controller {
  #timer = null;

  disconnect() {
    this.#cancel();
  }

  // Actions

  submit() {
    this.#cancel();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.element.requestSubmit();
    }, AUTO_SUBMIT_DELAY_MS);
  }

  submitNow() {
    this.#cancel();
    this.element.requestSubmit();
  }

  #cancel() {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
