// A control that writes or pays does its work once per press. While its work
// runs, a second click or Enter on it does nothing and it shows as busy; when
// the work has sent the user to another screen, the old control stays inert
// until that screen is drawn (the old one is still on show until then, and a
// press on it would write again). Every such control goes through `runOnce`.

const running = new WeakSet();
let dispatchesBegun = 0;
let screenPending = Promise.resolve();
let leaving = false;

/** Called by the router for every dispatch it starts, with the dispatch's promise. */
export function noteDispatch(promise) {
  dispatchesBegun += 1;
  screenPending = Promise.resolve(promise).then(() => {}, () => {});
}

/**
 * Loads `url` as a full page load after work that wrote or paid: from here on
 * no control of this page starts work again, as the page is going away.
 */
// A page brought back from the back-forward cache is in use again.
globalThis.addEventListener?.("pageshow", (event) => { if (event.persisted) leaving = false; });

export function leavePage(url) {
  leaving = true;
  window.location.assign(url);
}

const isButton = (el) =>
  el instanceof HTMLButtonElement || (el instanceof HTMLInputElement && (el.type === "submit" || el.type === "button"));

// Buttons (a form's submit buttons for a form) are disabled, which also stops
// the form's implicit submission by Enter; anything else is only marked busy,
// so a select or a link keeps its focus. Answers how to undo it.
function markBusy(control) {
  const buttons = control instanceof HTMLFormElement
    ? [...control.querySelectorAll("button, input[type=submit]")].filter((b) => b.type === "submit")
    : isButton(control) ? [control] : [];
  const disabledBefore = buttons.map((b) => b.disabled);
  for (const b of buttons) b.disabled = true;
  const busyBefore = control.getAttribute("aria-busy");
  control.setAttribute("aria-busy", "true");
  return () => {
    buttons.forEach((b, i) => { b.disabled = disabledBefore[i]; });
    if (busyBefore === null) control.removeAttribute("aria-busy");
    else control.setAttribute("aria-busy", busyBefore);
  };
}

/**
 * Runs `work` for `control` unless its earlier work is still under way (or the
 * page is being left): answers what `work` answers, or undefined when it did
 * not run. A failure is the caller's, as with `work` itself.
 */
export async function runOnce(control, work) {
  if (leaving || (control && running.has(control))) return undefined;
  if (!control) return work();
  running.add(control);
  const undo = markBusy(control);
  const begun = dispatchesBegun;
  try {
    const result = await work();
    if (dispatchesBegun !== begun) await screenPending;
    return result;
  } finally {
    running.delete(control);
    undo();
  }
}
