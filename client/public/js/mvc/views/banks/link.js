// The bank-link screen: one status card while the link runs in its own window.
import { escape } from "slabwork-js";

export const STATUS_CLASSES = "card p-12 flex flex-col items-center justify-center min-h-64 gap-4";
const TEXT_CLASSES = "text-sm font-bold text-gray-500 uppercase tracking-wide";
const ERROR_CLASSES = "border-2 border-black bg-red-500 text-white p-4 text-sm font-bold";

export function link() {
  return `<div id="plaid-status" class="${STATUS_CLASSES}">` +
    `<p id="plaid-status-text" class="${TEXT_CLASSES}">Opening bank connection…</p></div>`;
}

/** The same card before the link starts: the start waits for a press of "Link". */
export function linkWaiting() {
  return `<div id="plaid-status" class="${STATUS_CLASSES}">` +
    `<p id="plaid-status-text" class="${TEXT_CLASSES}">Connect a bank to this app.</p>` +
    `<button type="button" id="plaid-link-btn" class="btn-primary">Link</button></div>`;
}

/** The error box that replaces the status card's content; the message is text, never markup. */
export function errorBox(prefix, message) {
  return `<div class="${ERROR_CLASSES}" role="alert">${escape(prefix)}${escape(message)}</div>`;
}
