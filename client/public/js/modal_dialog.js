// Every modal of the app is the platform's own <dialog>, opened with showModal:
// the page behind it is inert, so neither the pointer nor the keyboard reaches
// it. On top of that each modal takes the focus, keeps Tab inside (also where an
// engine would let it wander to the window's edge), closes on Escape, gives the
// focus back to what opened it, and ends with any navigation.

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");

// The open modals, the topmost last.
const stack = [];

// WebKit does not focus a link or button that the mouse presses, so the element
// pressed last stands in for the focus when a modal opens.
let lastPressed = null;
// Where the focus goes once a redraw has replaced what had it: { keys, text },
// selectors tried in order, the first preferring an element with that text.
let focusBack = null;

function onPointerDown(event) {
  lastPressed = event.target instanceof Element ? event.target.closest(TABBABLE) : null;
}

function tabbables(dialog) {
  return [...dialog.querySelectorAll(TABBABLE)].filter((el) => el.getClientRects().length > 0 && !el.closest("[inert]"));
}

function onKeyDown(event) {
  const top = stack.at(-1);
  if (!top) return;
  if (!top.dialog.isConnected) {
    top.finish();
    return;
  }
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    top.dismiss("escape");
    return;
  }
  if (event.key !== "Tab") return;
  const items = tabbables(top.dialog);
  const active = document.activeElement;
  if (items.length === 0) {
    event.preventDefault();
    top.dialog.focus();
    return;
  }
  const at = items.indexOf(active);
  if (event.shiftKey && at <= 0) {
    event.preventDefault();
    items.at(-1).focus();
  } else if (!event.shiftKey && (at === -1 || at === items.length - 1)) {
    event.preventDefault();
    items[0].focus();
  }
}

if (typeof document !== "undefined" && typeof document.addEventListener === "function") {
  document.addEventListener("pointerdown", onPointerDown, true);
  document.addEventListener("keydown", onKeyDown, true);
}

function currentOpener() {
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return active;
  return lastPressed?.isConnected ? lastPressed : null;
}

// How to find the opener again once a redraw has replaced it (closing a form's
// modal redraws the page it was opened from).
function openerKey(el) {
  if (!(el instanceof Element)) return null;
  if (el.id) return { keys: [`#${CSS.escape(el.id)}`], text: null };
  const target = el.getAttribute("data-navigate");
  if (target) return { keys: [`[data-navigate="${CSS.escape(target)}"]`], text: el.textContent };
  return null;
}

/**
 * A control that is about to be drawn again (its write redraws the screen)
 * hands the focus on: after the redraw the first of `selectors` that matches
 * gets it, else the screen's heading, so it never falls to the page.
 */
export function focusAfterRender(selectors) {
  focusBack = { keys: selectors, text: null };
}

function giveFocusBack(opener) {
  focusBack = null;
  if (!opener) return;
  if (opener.isConnected) opener.focus({ preventScroll: true });
  focusBack = openerKey(opener);
}

/**
 * After a screen is drawn: a modal's opener that the redraw replaced gets the
 * focus back through its stand-in, unless the user has put the focus elsewhere.
 */
export function restoreFocusAfterRender() {
  const wanted = focusBack;
  focusBack = null;
  if (!wanted || stack.length > 0) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  const matches = (key) => [...document.querySelectorAll(key)].filter((el) => el.getClientRects().length > 0);
  // The opener by its text first (a link may stand in several places), else as
  // it now reads (a row's "Split" that became "Change split").
  const found = wanted.text === null ? null : matches(wanted.keys[0]).find((el) => el.textContent === wanted.text);
  const target = found ?? wanted.keys.map((key) => matches(key)[0]).find(Boolean) ?? screenHeading();
  target?.focus({ preventScroll: true });
}

// The drawn screen's title, which takes the focus (not the Tab order) when
// what had it is gone.
function screenHeading() {
  const heading = document.querySelector("#main-content h1");
  if (heading && !heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
  return heading;
}

/**
 * Opens `dialog` (already in the document) as a modal. `onDismiss(reason)` runs
 * once when the user closes it by Escape ("escape"); the caller closes it for its
 * own controls by `close()`. `onNavigate` runs instead when a navigation ends it.
 * `opener` is where the focus goes back to; by default what had it.
 */
export function showModalDialog(dialog, { onDismiss, onNavigate, opener = currentOpener() } = {}) {
  let done = false;
  const watcher = new MutationObserver(() => {
    if (!dialog.isConnected) finish();
  });

  function finish({ restore = true } = {}) {
    if (done) return;
    done = true;
    watcher.disconnect();
    const at = stack.indexOf(entry);
    if (at !== -1) stack.splice(at, 1);
    if (dialog.open && typeof dialog.close === "function") dialog.close();
    if (restore) giveFocusBack(opener);
  }

  const entry = {
    dialog,
    opener,
    finish,
    dismiss(reason) {
      if (done) return;
      finish();
      onDismiss?.(reason);
    },
    navigatedAway() {
      if (done) return;
      finish({ restore: false });
      (onNavigate ?? onDismiss)?.("navigation");
    },
  };

  // Escape reaches the dialog as "cancel"; the keydown handler normally takes it
  // first, and an engine that closes the dialog itself ends up here too.
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    entry.dismiss("escape");
  });
  dialog.addEventListener("close", () => entry.dismiss("escape"));

  if (typeof dialog.showModal === "function" && !dialog.open) dialog.showModal();
  else dialog.setAttribute("open", "");
  stack.push(entry);
  if (dialog.parentNode) watcher.observe(dialog.parentNode, { childList: true });

  if (!dialog.contains(document.activeElement)) {
    const first = tabbables(dialog)[0];
    if (first) first.focus();
    else {
      dialog.tabIndex = -1;
      dialog.focus();
    }
  }
  return { close: () => finish(), opener };
}

/** Whether a modal is open. */
export const modalOpen = () => stack.some((entry) => entry.dialog.isConnected);

/** Ends every open modal: a navigation leaves none over the new screen. */
export function closeAllModals() {
  for (const entry of [...stack].reverse()) entry.navigatedAway();
}
