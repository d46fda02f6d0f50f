// Base of every page controller: the content element, drawing, the modal host, navigation.
//
// `navigate` lives here rather than in the router so that this module imports
// no controller: the router imports every page controller, and each of those
// extends this class, so an import of the router from here would make the load
// order depend on which module happens to be loaded first.
import { notFound } from "/js/mvc/views/shared/not_found.js";
import { showModalDialog } from "/js/modal_dialog.js";
import { errorText } from "/js/error_text.js";
import { runOnce } from "/js/one_at_a_time.js";
import { report } from "/js/report.js";

let dispatcher = null;

/**
 * Pushes `path` (an in-app path, possibly with a query) onto the history and,
 * once the router has started, draws it. Before that the entry is only recorded;
 * the router's first dispatch draws the current address.
 * `replace` swaps the current entry instead, for actions that only send the user on.
 */
export function navigate(path, { replace = false, byClick = false } = {}) {
  // Going to the address already shown (a row delete redraws its own page, say)
  // must not stack a second entry, or Back would seem to do nothing.
  if (replace || isCurrentAddress(path)) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  dispatcher?.(path, { byClick });
}

function isCurrentAddress(path) {
  try {
    const target = new URL(path, location.href);
    return target.origin === location.origin && target.pathname + target.search === location.pathname + location.search;
  } catch {
    return false;
  }
}

/** Called by the router when it starts. */
export function setDispatcher(fn) {
  dispatcher = fn;
}

// The modal host's open modal: its dialog handle and listeners, so drawing a new
// modal (or closing) drops the old one.
let hostModal = null;

function dropHostModal() {
  if (!hostModal) return;
  const { listener, handle } = hostModal;
  hostModal = null;
  listener.abort();
  handle?.close();
}

/**
 * Fills the modal host with `html` (the view kit's modal: its root, a dialog, is
 * the full-window backdrop) and opens it as a modal. It closes on a click on the
 * backdrop itself, on anything marked data-close-modal, or on Escape: closing
 * empties the host, gives the focus back to what opened the modal, then calls
 * `onClose`. A navigation ends it without `onClose`: the user has gone elsewhere.
 * Drawing a modal again replaces the old one, whose opener the new one keeps.
 */
export function fillModalHost(html, { onClose } = {}) {
  const host = document.getElementById("modal");
  if (!host) return null;
  const previous = hostModal;
  const keepOpener = previous && (previous.backdrop.contains(document.activeElement) || document.activeElement === document.body);
  const opener = keepOpener ? previous.handle?.opener : undefined;
  dropHostModal();
  host.innerHTML = html;
  const backdrop = host.firstElementChild;
  const listener = new AbortController();
  const mine = { backdrop, listener, handle: null };
  hostModal = mine;

  const empty = () => {
    if (hostModal === mine) hostModal = null;
    listener.abort();
    if (host.firstElementChild === backdrop) host.innerHTML = "";
  };
  const close = () => {
    mine.handle?.close();
    empty();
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

  if (backdrop instanceof HTMLDialogElement) {
    const options = { onDismiss: close, onNavigate: empty };
    if (opener !== undefined) options.opener = opener;
    mine.handle = showModalDialog(backdrop, options);
  }
  return { close, empty };
}

/** Empties the modal host without its close callback (a form that saved moves on). */
export function closeModalHost() {
  const host = document.getElementById("modal");
  dropHostModal();
  if (host) host.innerHTML = "";
}

// The failure line each write shows beside what the user typed, keyed by the
// element it sits next to, so a retry replaces it and a success removes it.
const failureLines = new WeakMap();

/**
 * Says at `anchor` that a write failed, with the store's own message ("Save
 * failed: ..."). `position` is where the line goes relative to `anchor`, as for
 * insertAdjacentElement; the default is the anchor's first child. Nothing the
 * user typed is touched. `margin` replaces the line's default spacing.
 */
export function showSaveError(anchor, err, { verb = "Save", ...options } = {}) {
  showRefusal(anchor, `${verb} failed: ${errorText(err)}`, options);
}

/**
 * Says at `anchor`, in the same line a failed write uses, why what was typed is
 * not taken; the text stands as given.
 */
export function showRefusal(anchor, text, { position = "afterbegin", margin } = {}) {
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
  line.textContent = text;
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
    report(tag, `${(options.verb ?? "save").toLowerCase()} failed`, err);
    showSaveError(anchor, err, options);
    return false;
  }
}

// Prevents the browser's submission and runs the handler once per submission
// (a second Enter while saving, or before the next screen is drawn, must not
// create twice). A failure is shown in the form (or at `options.anchor`),
// leaving every field as the user filled it.
export function handleSubmit(form, tag, handler, { anchor = form, ...options } = {}) {
  form?.addEventListener("submit", (event) => {
    event.preventDefault();
    runOnce(form, () => attemptSave(anchor, tag, () => handler(new FormData(form)), options));
  });
}

/**
 * Runs `write` on a click of `button`, once at a time (see runOnce); a failure
 * is shown at `anchor` as attemptSave shows it.
 */
export function handlePress(button, anchor, tag, write, options = {}) {
  button?.addEventListener("click", () => runOnce(button, () => attemptSave(anchor, tag, write, options)));
}

// Every dispatch is numbered. A page action still loading when the user has moved
// on must not draw over the newer screen, so only the latest dispatch may render.
let latestDispatch = 0;

/** Called by the router for each dispatch; the number goes on the new controller. */
export function beginDispatch() {
  latestDispatch += 1;
  return latestDispatch;
}

export const isLatestDispatch = (id) => id === latestDispatch;

// Whether any screen has been drawn since the page loaded (the layout's
// "Loading…" is no screen): a modal opened by a full load needs its page under it.
let screenDrawn = false;

/** Replaces the content element's markup with `html`. */
export function renderContent(html) {
  const main = document.getElementById("main-content");
  if (!main) return;
  main.innerHTML = html;
  screenDrawn = true;
}

export class ApplicationController {
  // Set by the router while the action loads; null otherwise.
  dispatchId = null;
  // The dispatch whose screen this controller drew; kept after the action ends.
  screenOf = null;
  // Whether the user's own click on an in-app link asked for this screen. An
  // action that writes or pays on arrival does so only then; reached any other
  // way (a typed or returned-to address, Back or Forward) it shows what it
  // would do, with a button.
  byClick = false;

  get isStale() {
    return this.dispatchId !== null && this.dispatchId !== latestDispatch;
  }

  // A newer dispatch has started: the content element is no longer this controller's.
  get isSuperseded() {
    return this.screenOf !== null && this.screenOf !== latestDispatch;
  }

  get mainContent() {
    return document.getElementById("main-content");
  }

  /**
   * Draws the screen. Answers false, drawing nothing, once a newer dispatch has
   * started: a late load or an in-place redraw must not cover the newer screen,
   * nor wire listeners onto it, so callers stop when this answers false.
   */
  render(html) {
    if (this.isStale || this.isSuperseded) return false;
    renderContent(html);
    return true;
  }

  /** Draws what was not found, with a link back, in place of whatever was shown. */
  renderNotFound(text, { href, label }) {
    return this.render(notFound(text, { href, label }));
  }

  /**
   * A modal that a full page load opened has nothing under it: draws the page it
   * belongs to first, by that page's own action. In-app, the modal sits over
   * whatever is shown.
   */
  async drawPageUnder(Controller, action, params = {}) {
    if (screenDrawn || this.isStale) return;
    const page = new Controller();
    page.dispatchId = this.dispatchId;
    page.screenOf = this.screenOf;
    await page[action](params);
  }

  /**
   * Fills the modal host and opens it as a modal (see fillModalHost); answers
   * false, drawing nothing, once a newer dispatch has started.
   */
  renderModal(html, { onClose } = {}) {
    if (this.isStale) return false;
    fillModalHost(html, { onClose });
    return true;
  }

  navigate(path, options) {
    navigate(path, options);
  }
}
