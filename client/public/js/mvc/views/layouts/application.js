// The fixed frame around every screen: navigation bar, flash area, content, footer, modal host.
import { alertBox, escape } from "slabwork-js";

export const NAV_LINKS = [
  ["Dashboard", "/"],
  ["Budget", "/budgets"],
  ["Transactions", "/transactions"],
  ["Accounts", "/accounts"],
  ["Sinking Funds", "/sinking_funds"],
  ["Reports", "/reports"],
  ["Billing", "/billing"],
  ["Data", "/data"],
];

/**
 * A link is active on its own path, and (unless it is "/") on every path that
 * begins with it. A plain prefix test, shared with the router's re-colouring.
 */
export function isActivePath(target, path) {
  if (target === "/") return path === "/";
  return path.startsWith(target);
}

function currentPath() {
  return globalThis.location?.pathname ?? "/";
}

function colour(active) {
  return active ? "text-yellow-400" : "text-white hover:text-yellow-400";
}

export function navLinkHtml(label, path, mobile = false, pagePath = currentPath()) {
  const base = mobile
    ? "block px-4 py-3 text-sm font-bold border-b border-gray-700"
    : "px-3 py-4 text-sm font-bold border-r border-gray-700";
  return `<a href="${path}" data-navigate="${path}" class="${base} ${colour(isActivePath(path, pagePath))}">${label}</a>`;
}

export function shellHtml(pagePath = currentPath()) {
  const wide = NAV_LINKS.map(([label, path]) => navLinkHtml(label, path, false, pagePath)).join("");
  const narrow = NAV_LINKS.map(([label, path]) => navLinkHtml(label, path, true, pagePath)).join("");
  const logo = pagePath === "/" ? "text-yellow-400" : "text-white";
  return `<div class="min-h-full font-mono">
  <nav id="app-nav" class="bg-black border-b-4 border-black" data-controller="nav">
    <div class="mx-auto max-w-full px-4 sm:px-6">
      <div class="flex h-14 items-center justify-between">
        <div class="flex items-center">
          <a href="/" data-navigate="/" class="${logo} font-black text-xl tracking-widest mr-6">FERN PATH</a>
          <div class="hidden md:flex items-center gap-0">${wide}</div>
        </div>
        <button type="button" aria-label="Menu" data-action="click->nav#toggle" class="md:hidden text-white font-black text-2xl leading-none px-2">☰</button>
      </div>
    </div>
    <div class="hidden md:hidden border-t-2 border-gray-700" data-nav-target="menu">${narrow}</div>
  </nav>
  <div id="flash-container" class="mx-auto max-w-full px-4 sm:px-6 mt-4"></div>
  <main id="main-content" class="mx-auto max-w-full px-4 sm:px-6 py-6">
    <p class="text-sm font-mono text-gray-400">Loading…</p>
  </main>
  <footer class="border-t-2 border-black mt-8 px-4 sm:px-6 py-4 flex gap-4 text-xs font-bold text-gray-500">
    <a href="/terms" data-navigate="/terms" class="hover:text-black">Terms of Service</a>
    <a href="/privacy-policy" data-navigate="/privacy-policy" class="hover:text-black">Privacy Policy</a>
  </footer>
  <div id="modal"></div>
</div>`;
}

/** Replaces the body's whole content with the layout. Called once per page load. */
export function renderShell() {
  document.body.innerHTML = shellHtml();
}

/** The flash area's notice when this start refused an import and kept the old data. */
export function importRefusedHtml(reason) {
  return alertBox(
    `<p class="font-bold">The import was refused; your previous data is still in use.</p>` +
      `<p class="mt-1 text-sm">${escape(reason)}</p>`,
    { color: "red" },
  );
}

/** The flash area's notice of what the start set aside or left waiting, and which data is in use. */
export function storeNoticeHtml(lines) {
  return alertBox(
    `<p class="font-bold">Your data needed attention at this start.</p>` +
      lines.map((line) => `<p class="mt-1 text-sm">${escape(line)}</p>`).join(""),
    { color: "yellow" },
  );
}

/** The flash area's notice while the token file does not hold this window's sign-in. */
export function tokenNotSavedHtml(reason) {
  return alertBox(
    `<p class="font-bold">Your sign-in could not be saved on this computer.</p>` +
      `<p class="mt-1 text-sm">Until it can be, the next start will ask you to sign in again. ${escape(reason)}</p>`,
    { color: "red" },
  );
}
