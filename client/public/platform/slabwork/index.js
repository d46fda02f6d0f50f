// slabwork: the views' HTML building blocks and formatters.
//
// Every block returns HTML text. Markup arguments (titles, labels, bodies) go in
// unchanged, so callers escape outside text first. Plain values that the kit puts
// into attributes itself (hrefs, option values) are escaped here.
//
// Class names are written out in full so the stylesheet generator finds them.

// ---------------------------------------------------------------------------
// Text

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** Safe in element content and in double- or single-quoted attributes. */
export function escape(text) {
  if (text === null || text === undefined) return "";
  return String(text).replace(/[&<>"']/g, (ch) => ESCAPES[ch]);
}

const usd = new Intl.NumberFormat("en-US", {
  style: "currency",
  currency: "USD",
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

/** US dollars, "-$5.00" for negatives; plain text. Missing or unreadable amounts read as 0. */
export function formatCurrency(amount) {
  let n = Number(amount);
  if (!Number.isFinite(n)) n = 0;
  // Round first so -0 and tiny negatives (-0.001) never print as "-$0.00".
  const cents = Math.round(n * 100);
  return usd.format(cents === 0 ? 0 : cents / 100);
}

const MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];
const SHORT_MONTHS = MONTHS.map((m) => m.slice(0, 3));

/**
 * A calendar date YYYY-MM-DD as "Mar 5, 2025". Built from the text's parts:
 * parsing it as a Date would read it as UTC midnight and shift the day west of UTC.
 * A longer time stamp is read by its first ten characters; anything else comes back escaped.
 */
export function formatDate(date) {
  if (date === null || date === undefined || date === "") return "";
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:$|[T ])/.exec(String(date));
  if (!m || +m[2] < 1 || +m[2] > 12 || +m[3] < 1 || +m[3] > 31) return escape(date);
  return `${SHORT_MONTHS[+m[2] - 1]} ${+m[3]}, ${m[1]}`;
}

/** Today's month key YYYY-MM, in the user's time zone. */
export function currentMonth() {
  const now = new Date();
  return `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}`;
}

/** A month key YYYY-MM as "March 2025"; anything else comes back escaped. */
export function monthLabel(month) {
  const m = /^(\d{4})-(\d{2})/.exec(String(month ?? ""));
  if (!m || +m[2] < 1 || +m[2] > 12) return escape(month);
  return `${MONTHS[+m[2] - 1]} ${m[1]}`;
}

// ---------------------------------------------------------------------------
// Internal

function join(parts) {
  if (parts === null || parts === undefined) return "";
  return Array.isArray(parts) ? parts.join("") : String(parts);
}

// Options may come as an object or, for the one common option, as a bare string.
function options(value, key) {
  if (typeof value === "string") return { [key]: value };
  return value ?? {};
}

function cx(...classes) {
  return classes.filter(Boolean).join(" ");
}

// ---------------------------------------------------------------------------
// Page

export function pageHeader(title, actions = "") {
  const right = actions ? `<div class="flex flex-wrap items-center gap-2">${join(actions)}</div>` : "";
  return `<div class="flex flex-wrap items-center justify-between gap-4 mb-6">` +
    `<h1 class="text-2xl font-black uppercase tracking-widest text-black">${title}</h1>${right}</div>`;
}

export function card(html = "") {
  return `<div class="card">${join(html)}</div>`;
}

export function cardWithHeader(title, body = "", actions = "") {
  const right = actions ? `<div class="flex items-center gap-3">${join(actions)}</div>` : "";
  return `<div class="card"><div class="card-header">` +
    `<h2 class="text-sm font-black uppercase tracking-widest text-white">${title}</h2>${right}</div>` +
    `${join(body)}</div>`;
}

export function dividedList(rows = []) {
  return `<div class="divide-y-2 divide-black">${join(rows)}</div>`;
}

export function dataRow(left = "", right = "") {
  return `<div class="flex items-center justify-between gap-4 px-4 py-3">` +
    `<div class="min-w-0">${left}</div><div class="shrink-0 text-right">${right}</div></div>`;
}

export function emptyState(text, icon = "") {
  const mark = icon ? `<div class="text-4xl mb-3" aria-hidden="true">${icon}</div>` : "";
  return `<div class="px-4 py-12 text-center">${mark}` +
    `<p class="text-sm font-bold uppercase tracking-wide text-gray-500">${text}</p></div>`;
}

export function inlineEmptyState(text) {
  return `<p class="px-4 py-3 text-sm font-bold uppercase tracking-wide text-gray-400">${text}</p>`;
}

export function alertBanner(title, text = "", action = "") {
  return `<div class="mt-6 flex flex-wrap items-center justify-between gap-4 border-2 border-black bg-yellow-400 p-4">` +
    `<div><p class="font-black uppercase tracking-wide text-black">${title}</p>` +
    (text ? `<p class="mt-1 text-sm font-bold text-black">${text}</p>` : "") +
    `</div>${action ? `<div>${action}</div>` : ""}</div>`;
}

const ALERT_COLOURS = {
  red: "border-red-600 bg-red-50 text-red-800",
  yellow: "border-black bg-yellow-50 text-black",
  green: "border-green-600 bg-green-50 text-green-800",
  gray: "border-black bg-gray-50 text-gray-700",
};

export function alertBox(html, opts = {}, padding) {
  const o = options(opts, "color");
  const colour = ALERT_COLOURS[o.color] ?? ALERT_COLOURS.yellow;
  return `<div class="${cx("border-2", colour, o.padding ?? padding ?? "p-4")}" role="alert">${join(html)}</div>`;
}

export function badgeLink(text, href) {
  const h = escape(href);
  return `<a href="${h}" data-navigate="${h}" class="inline-flex items-center border-2 border-black bg-yellow-400 px-3 py-1 ` +
    `text-xs font-black uppercase tracking-wide text-black hover:bg-black hover:text-yellow-400">${text}</a>`;
}

export function iconBtn(label, attributes = "", opts = {}) {
  const { hoverColor = "hover:text-black" } = options(opts, "hoverColor");
  return `<button type="button" class="${cx("cursor-pointer border-0 bg-transparent px-1 font-bold text-gray-400", hoverColor)}" ` +
    `${attributes}>${label}</button>`;
}

// ---------------------------------------------------------------------------
// Figures

const COLS = { 1: "grid-cols-1", 2: "grid-cols-2", 3: "grid-cols-3", 4: "grid-cols-4", 5: "grid-cols-5", 6: "grid-cols-6" };
const SM_COLS = { 1: "sm:grid-cols-1", 2: "sm:grid-cols-2", 3: "sm:grid-cols-3", 4: "sm:grid-cols-4", 5: "sm:grid-cols-5", 6: "sm:grid-cols-6" };
const MD_COLS = { 1: "md:grid-cols-1", 2: "md:grid-cols-2", 3: "md:grid-cols-3", 4: "md:grid-cols-4", 5: "md:grid-cols-5", 6: "md:grid-cols-6" };
const GAPS = { 0: "gap-0", 1: "gap-1", 2: "gap-2", 3: "gap-3", 4: "gap-4", 5: "gap-5", 6: "gap-6", 8: "gap-8" };

/**
 * Tiles in a grid. cells: [{ html, bg }]. responsive: "md" (default, two columns
 * below md), "sm" (one column below sm) or false (always `cols` columns).
 */
export function statGrid(cells = [], opts = {}) {
  const { responsive = "md", mb = "mb-6", gap = "4", padding = "p-4" } = opts;
  const n = Math.min(6, Math.max(1, opts.cols ?? cells.length ?? 1));
  let grid;
  if (responsive === "sm") grid = cx(COLS[1], SM_COLS[n]);
  else if (responsive === "md") grid = cx(n > 2 ? COLS[2] : COLS[1], MD_COLS[n]);
  else grid = COLS[n];
  const tiles = cells.map((c) =>
    `<div class="${cx("border-2 border-black", c?.bg || "bg-white", padding)}">${c?.html ?? ""}</div>`);
  return `<div class="${cx("grid", grid, GAPS[gap] ?? GAPS[4], mb)}">${tiles.join("")}</div>`;
}

// A caller's class of the same kind replaces the default instead of fighting it
// in the cascade (which of two colour utilities wins does not follow class order).
const CLASS_KINDS = [
  /^text-(white|black|transparent|[a-z]+-\d+)$/,
  /^tracking-/,
  /^font-(thin|light|normal|medium|semibold|bold|extrabold|black)$/,
  /^mb-/,
];

function withDefaults(defaults, classes = "") {
  const given = String(classes).split(/\s+/).filter(Boolean);
  const kept = defaults.split(" ").filter((d) => {
    const kind = CLASS_KINDS.find((re) => re.test(d));
    return !kind || !given.some((g) => kind.test(g));
  });
  return cx(...kept, ...given);
}

export function statLabel(text, classes = "") {
  return `<p class="${withDefaults("text-xs font-bold uppercase tracking-wide text-gray-500", classes)}">${text}</p>`;
}

export function statValue(text, colour = "text-black") {
  return `<p class="${cx("mt-1 text-2xl font-black", colour || "text-black")}">${text}</p>`;
}

/** Clamps `percent` to 0..100; unreadable values draw an empty bar. */
export function clampPercent(percent) {
  const n = Number(percent);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

/**
 * `label` names the bar for assistive technology by the figure it draws, such as
 * "$38.99 of $35.00, over budget" (markup, escaped by the caller); without one
 * the bar is named by its percent, since an unnamed bar reads as nothing.
 */
export function progressBar(percent, colour = "bg-black", opts = {}) {
  const { height = "h-2", label = "" } = options(opts, "height");
  const p = clampPercent(percent);
  return `<div class="${cx("w-full overflow-hidden border border-black bg-gray-100", height)}" role="progressbar" ` +
    `aria-label="${label || `${p}%`}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${p}">` +
    `<div class="${cx("h-full", colour || "bg-black")}" style="width: ${p}%"></div></div>`;
}

// ---------------------------------------------------------------------------
// Navigation

/**
 * Previous link, month select (id "budget-month-select") and next link.
 * options: [label, value, selected] triples or { label, value, selected } objects.
 */
export function monthNav(prevHref, monthOptions = [], nextHref) {
  const opts = monthOptions.map((o) => {
    const [label, value, selected] = Array.isArray(o) ? o : [o.label, o.value, o.selected];
    return `<option value="${escape(value)}"${selected ? " selected" : ""}>${label}</option>`;
  });
  const link = (href, text, name) => {
    const h = escape(href);
    return `<a href="${h}" data-navigate="${h}" aria-label="${name}" class="btn-secondary text-sm">${text}</a>`;
  };
  return `<div class="flex items-center gap-1">${link(prevHref, "←", "Previous month")}` +
    `<select id="budget-month-select" aria-label="Month" class="input w-auto font-bold">${opts.join("")}</select>` +
    `${link(nextHref, "→", "Next month")}</div>`;
}

export function scrollSentinel() {
  return `<div id="scroll-sentinel" class="h-4" aria-hidden="true"></div>`;
}

// ---------------------------------------------------------------------------
// Forms

export function formCard(html, opts = {}) {
  const { maxWidth = "max-w-lg" } = options(opts, "maxWidth");
  return `<div class="${cx("card p-6", maxWidth)}">${join(html)}</div>`;
}

export function formField(label, control) {
  return `<label class="mb-4 block"><span class="label">${label}</span>${control}</label>`;
}

// With duplicate attributes the first one counts: the kit's class comes first,
// the caller's attributes next, so they win over any defaults that follow them.
export function formInput(attributes = "", classes = "") {
  return `<input class="${cx("input", classes)}" ${attributes}>`;
}

export function formSelect(optionsHtml = "", attributes = "", classes = "") {
  return `<select class="${cx("input", classes)}" ${attributes}>${join(optionsHtml)}</select>`;
}

export function formTextarea(attributes = "", content = "") {
  return `<textarea class="input" ${attributes}>${content}</textarea>`;
}

/**
 * An amount field behind a "$" mark: a text field with the decimal keypad, so the
 * keys typed reach the form as typed (a number field drops a decimal comma).
 */
export function currencyInput(attributes = "") {
  return `<div class="flex items-stretch">` +
    `<span class="flex items-center border-2 border-r-0 border-black bg-black px-3 font-bold text-white" aria-hidden="true">$</span>` +
    `<input class="input" ${attributes} type="text" inputmode="decimal" autocomplete="off"></div>`;
}

/**
 * A submit button; a "Cancel" link when `cancelHref`; a delete button of type
 * "button" carrying `deleteAttrs` when `deleteLabel`.
 */
export function formActions(label, opts = {}) {
  const { cancelHref, deleteLabel, deleteAttrs = "" } = options(opts, "cancelHref");
  const cancel = cancelHref
    ? `<a href="${escape(cancelHref)}" data-navigate="${escape(cancelHref)}" class="btn-secondary">Cancel</a>` : "";
  const del = deleteLabel ? `<button type="button" class="btn-danger ml-auto" ${deleteAttrs}>${deleteLabel}</button>` : "";
  return `<div class="flex flex-wrap items-center gap-2 pt-2"><button type="submit" class="btn-primary">${label}</button>${cancel}${del}</div>`;
}

// ---------------------------------------------------------------------------
// Modal

const MODAL_SIZES = { md: "max-w-md", lg: "max-w-lg", "2xl": "max-w-2xl" };
let modalCount = 0;

/**
 * The root element is the full-window backdrop; close controls carry
 * data-close-modal. `attrs` go on the element that encloses the body and the
 * `error` message.
 */
export function modal(title, body = "", opts = {}) {
  const { size = "md", subtitle = "", scrollable = false, error = "", attrs = "" } = opts;
  // Named by its title, so that a screen reader says which modal has opened.
  const titleId = `modal-title-${++modalCount}`;
  const sub = subtitle ? `<p class="mt-1 text-xs font-bold text-gray-400">${subtitle}</p>` : "";
  const err = error
    ? `<div class="mx-4 mt-4 border-2 border-black bg-red-500 p-3 text-sm font-bold text-white" role="alert">${error}</div>` : "";
  // The platform's modal dialog: opened with showModal it sits above the page,
  // which it leaves inert; the dialog itself is the darkened full-window backdrop.
  return `<dialog class="fixed inset-0 z-50 items-start justify-center overflow-y-auto bg-black/60 p-4 sm:items-center" data-modal-backdrop aria-labelledby="${titleId}">` +
    `<div class="${cx("relative w-full border-2 border-black bg-white font-mono", MODAL_SIZES[size] ?? MODAL_SIZES.md)}" role="dialog" aria-modal="true" aria-labelledby="${titleId}">` +
    `<div class="flex items-start justify-between gap-4 bg-black px-4 py-3"><div class="min-w-0">` +
    `<h2 id="${titleId}" class="text-sm font-black uppercase tracking-widest text-white">${title}</h2>${sub}</div>` +
    `<button type="button" data-close-modal aria-label="Close" class="cursor-pointer text-xl font-black leading-none text-white hover:text-yellow-400">✕</button></div>` +
    `<div ${attrs}>${err}<div class="${scrollable ? "max-h-[70vh] overflow-y-auto" : ""}">${body}</div></div>` +
    `</div></dialog>`;
}

// ---------------------------------------------------------------------------
// Tables

/** A table from md upwards, a card list below it. */
export function dataTable(headerCells = [], rows = [], cards = [], opts = {}) {
  const { bodyAttrs = "", mobileAttrs = "" } = opts;
  return `<div class="hidden overflow-x-auto md:block"><table class="w-full text-sm">` +
    `<thead class="border-b-2 border-black bg-gray-100"><tr>${join(headerCells)}</tr></thead>` +
    `<tbody ${bodyAttrs}>${join(rows)}</tbody></table></div>` +
    `<div class="divide-y-2 divide-black md:hidden" ${mobileAttrs}>${join(cards)}</div>`;
}

export function tableHeader(label) {
  return `<th class="px-4 py-2 text-left text-xs font-black uppercase tracking-wider text-gray-600">${label}</th>`;
}
