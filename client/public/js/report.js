// The one way a page's failure reaches the console: a line tagged with the
// module it came from, once per failure however many callers see it fail.
import { errorText } from "/js/error_text.js";

const reported = new WeakSet();

/**
 * The failure as an object that can be told apart from others: the shell's
 * commands reject with plain strings, which become errors carrying the same text.
 */
export function asError(err) {
  return err !== null && (typeof err === "object" || typeof err === "function") ? err : new Error(errorText(err));
}

/** Writes "[tag] what: message" for `error`, unless that failure was reported already. */
export function report(tag, what, error) {
  const failure = asError(error);
  if (reported.has(failure)) return failure;
  reported.add(failure);
  console.error(what ? `[${tag}] ${what}:` : `[${tag}]`, errorText(error));
  return failure;
}

/**
 * Reports what no caller handled, once, in place of the engine's own
 * "Uncaught (in promise)" line; a failure already reported says nothing more.
 */
export function reportUnhandled(target = globalThis) {
  // Pages have the event; a module host without one (tests in Node) goes without.
  if (typeof target.addEventListener !== "function") return;
  target.addEventListener("unhandledrejection", (event) => {
    event.preventDefault();
    report("application", "unhandled failure", event.reason);
  });
}
