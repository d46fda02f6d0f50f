import { Controller } from "@hotwired/stimulus";

export const AUTO_SUBMIT_DELAY_MS = 350;

// Submits its form when a filter changes: at once, or after a pause in typing.
export default class extends Controller {
  #timer = null;
  #onSubmit = () => this.#cancel();

  // A submission by other means (Enter in a field) makes the waiting one redundant.
  connect() {
    this.element.addEventListener("submit", this.#onSubmit);
  }

  disconnect() {
    this.element.removeEventListener("submit", this.#onSubmit);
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
