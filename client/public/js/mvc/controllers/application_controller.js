// Base of every page controller: the content element, drawing, the modal host, navigation.
//
// `navigate` lives here rather than in the router so that this module imports
// nothing: the router imports every page controller, and each of those extends
// this class, so an import of the router from here would make the load order
// depend on which module happens to be loaded first.

let dispatcher = null;

/**
 * Pushes `path` (an in-app path, possibly with a query) onto the history and,
 * once the router has started, draws it. Before that the entry is only recorded;
 * the router's first dispatch draws the current address.
 * `replace` swaps the current entry instead, for actions that only send the user on.
 */
export function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  dispatcher?.(path);
}

/** Called by the router when it starts. */
export function setDispatcher(fn) {
  dispatcher = fn;
}

// The open modal's listener, so drawing a new modal (or closing) drops the old one.
let modalListener = null;

function dropModalListener() {
  modalListener?.abort();
  modalListener = null;
}

const errorText = (err) => err?.message ?? String(err);

// The failure line each write shows beside what the user typed, keyed by the
// element it sits next to, so a retry replaces it and a success removes it.
const failureLines = new WeakMap();

/**
 * Says at `anchor` that a write failed, with the store's own message ("Save
 * failed: ..."). `position` is where the line goes relative to `anchor`, as for
 * insertAdjacentElement; the default is the anchor's first child. Nothing the
 * user typed is touched. `margin` replaces the line's default spacing.
 */
export function showSaveError(anchor, err, { verb = "Save", position = "afterbegin", margin } = {}) {
  if (!anchor?.isConnected) return;
  let line = failureLines.get(anchor);
  if (!line?.isConnected) {
    line = document.createElement("p");
    line.setAttribute("role", "alert");
    line.setAttribute("data-save-error", "");
    const gap = margin ?? (position === "afterbegin" || position === "beforebegin" ? "mb-4" : "mt-3");
    line.className = `${gap} border-2 border-red-600 bg-red-50 p-3 text-sm font-bold text-red-800`;
    anchor.insertAdjacentElement(position, line);
    failureLines.set(anchor, line);
  }
  line.textContent = `${verb} failed: ${errorText(err)}`;
}

export function clearSaveError(anchor) {
  failureLines.get(anchor)?.remove();
  failureLines.delete(anchor);
}

/**
 * Runs one write. On failure the error goes to the console with the module's
 * tag and is shown at `anchor` (see showSaveError); answers whether it worked.
 */
export async function attemptSave(anchor, tag, write, options = {}) {
  clearSaveError(anchor);
  try {
    await write();
    return true;
  } catch (err) {
    console.error(`[${tag}] ${(options.verb ?? "save").toLowerCase()} failed:`, errorText(err));
    showSaveError(anchor, err, options);
    return false;
  }
}

// Prevents the browser's submission and runs one handler at a time (a second
// Enter while saving must not create twice). A failure is shown in the form
// (or at `options.anchor`), leaving every field as the user filled it.
export function handleSubmit(form, tag, handler, { anchor = form, ...options } = {}) {
  let busy = false;
  form?.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    try {
      await attemptSave(anchor, tag, () => handler(new FormData(form)), options);
    } finally {
      busy = false;
    }
  });
}

// Every dispatch is numbered. A page action still loading when the user has moved
// on must not draw over the newer screen, so only the latest dispatch may render.
let latestDispatch = 0;

/** Called by the router for each dispatch; the number goes on the new controller. */
export function beginDispatch() {
  latestDispatch += 1;
  return latestDispatch;
}

export class ApplicationController {
  // Set by the router while the action loads; null otherwise, and then it always draws.
  dispatchId = null;

  get isStale() {
    return this.dispatchId !== null && this.dispatchId !== latestDispatch;
  }

  get mainContent() {
    return document.getElementById("main-content");
  }

  render(html) {
    if (this.isStale) return;
    this.mainContent.innerHTML = html;
  }

  /**
   * Fills the modal host. It closes on a click on the backdrop itself (the host's
   * first element child) or on anything marked data-close-modal; closing empties
   * the host, then calls `onClose`.
   */
  renderModal(html, { onClose } = {}) {
    if (this.isStale) return;
    const host = document.getElementById("modal");
    dropModalListener();
    host.innerHTML = html;
    const backdrop = host.firstElementChild;
    const listener = new AbortController();
    modalListener = listener;

    const close = () => {
      if (modalListener === listener) dropModalListener();
      else listener.abort();
      host.innerHTML = "";
      onClose?.();
    };

    host.addEventListener("click", (event) => {
      // Someone else has since emptied or refilled the host: this modal is gone.
      if (host.firstElementChild !== backdrop || !backdrop) {
        listener.abort();
        return;
      }
      const target = event.target;
      if (target === backdrop) return close();
      if (target instanceof Element && target.closest("[data-close-modal]") && host.contains(target)) close();
    }, { signal: listener.signal });
  }

  navigate(path, options) {
    navigate(path, options);
  }
}
