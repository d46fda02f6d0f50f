// Money, written once: what a typed amount reads as, whole cents, and an amount as
// "$" text. Amounts are dollars in doubles, so every comparison goes through
// whole cents; the lists' own currency format is the view kit's `formatCurrency`.

// A typed amount, on every field and both targets alike: digits with at most one
// decimal separator, which is a point or a comma. A comma counts as the decimal
// separator wherever it can be nothing else ("12,50", "0,5"); thousands groups
// (commas, points, spaces or apostrophes in threes, "1,234.50", "1.234,50") and
// a leading "$" are read exactly as written; anything that could mean two
// amounts ("1,234": a thousand or one dollar?), another currency, an exponent
// ("1e3") or letters is refused with the reason, never guessed at. The fields
// are plain text fields, so the keys typed are the text read here: a number
// field would drop or rewrite some of them, differently per engine.

const MINUS = /^[-\u2212]/;
const GROUP_MARKS = /[ '\u00a0\u202f]/;
const AS_NUMBER = "Enter the amount as a number in dollars, such as 12.50.";

const CENTS_ONLY = "Enter at most two decimals: amounts are dollars and cents, such as 25.50.";

/**
 * What a typed amount reads as: `{ amount }`, or `{ problem }` with the reason
 * it is refused; a blank text is `{ empty: true, problem }`. The amount is never -0.
 * Amounts are dollars and cents, so a third decimal is refused ("1.234" may be
 * a thousand written the European way) unless `subCents` allows it.
 */
export function parseAmount(input, { subCents = false } = {}) {
  if (typeof input === "number") {
    return Number.isFinite(input) ? { amount: input + 0 } : { problem: AS_NUMBER };
  }
  let text = String(input ?? "").trim();
  if (text === "") return { empty: true, problem: "Enter an amount." };
  let negative = false;
  let signed = false;
  let dollar = false;
  // One sign and one "$", in either order: "-$12", "$-12".
  for (let i = 0; i < 2; i += 1) {
    if (!signed && (MINUS.test(text) || text.startsWith("+"))) {
      signed = true;
      negative = text[0] !== "+";
    } else if (!dollar && text.startsWith("$")) {
      dollar = true;
    } else {
      break;
    }
    text = text.slice(1).trimStart();
  }
  if (/^\d*[.,]?\d*e[-+]?\d/i.test(text)) {
    return { problem: "Write the amount out in full, such as 1000: an exponent (1e3) is not read." };
  }
  if (!/^[\d.,' \u00a0\u202f]+$/.test(text) || !/\d/.test(text)) return { problem: AS_NUMBER };

  const points = text.split(".").length - 1;
  const commas = text.split(",").length - 1;
  let decimal = null;
  if (points > 0 && commas > 0) {
    // Both: the last one written is the decimal separator, once, after every group.
    decimal = text.lastIndexOf(".") > text.lastIndexOf(",") ? "." : ",";
    if ((decimal === "." ? points : commas) > 1) return { problem: groupingProblem() };
  } else if (points === 1) {
    decimal = ".";
  } else if (commas === 1) {
    const [whole, after] = text.split(",");
    // Three digits after a single comma is a thousands group or three decimals.
    if (after.length === 3 && /\d/.test(whole) && !/^0+$/.test(whole.replace(GROUP_MARKS, ""))) {
      const plain = text.replace(",", "");
      return { problem: `Write ${text} as ${plain} or as ${text.replace(",", ".")}: its comma could mean either.` };
    }
    decimal = ",";
  }
  const cut = decimal === null ? text.length : text.lastIndexOf(decimal);
  const whole = text.slice(0, cut);
  const fraction = text.slice(cut + 1);
  if (!/^\d*$/.test(fraction)) return { problem: groupingProblem() };
  if (fraction.length > 2 && !subCents) return { problem: CENTS_ONLY };
  const digits = wholeDigits(whole);
  if (digits === null) return { problem: groupingProblem() };
  if (digits === "" && fraction === "") return { problem: AS_NUMBER };
  const n = Number(`${digits || "0"}.${fraction || "0"}`);
  if (!Number.isFinite(n)) return { problem: AS_NUMBER };
  return { amount: negative ? -n + 0 : n + 0 };
}

/** The reason the first of several typed amounts is refused; blanks pass. Null when none is. */
export function amountProblem(texts, options) {
  for (const text of texts) {
    const read = parseAmount(text, options);
    if (read.problem && !read.empty) return read.problem;
  }
  return null;
}

/** A typed amount where a blank field means `blank` (a form that stores 0 for an empty field). */
export function parseAmountOr(input, blank) {
  const read = parseAmount(input);
  return read.empty ? { amount: blank } : read;
}

function groupingProblem() {
  return "Write thousands in groups of three (1,234.50), or leave the separators out.";
}

// The digits before the decimal separator: plain, or in groups of three after
// the first, all marked alike. Null when the groups are not exact.
function wholeDigits(whole) {
  if (/^\d*$/.test(whole)) return whole;
  const marks = new Set(whole.replace(/\d/g, ""));
  if (marks.size !== 1) return null;
  const groups = whole.split([...marks][0]);
  const exact = /^\d{1,3}$/.test(groups[0]) && groups.slice(1).every((g) => /^\d{3}$/.test(g));
  return exact ? groups.join("") : null;
}

/**
 * Whole cents of a figure, for comparing: sums of doubles leave hairs
 * (0.1 + 0.2 - 0.3) that count as 0 here. A missing or unreadable figure is 0.
 */
export function cents(value) {
  const n = Number(value ?? 0);
  return Number.isFinite(n) ? Math.round(n * 100) : 0;
}

/** A figure rounded to whole cents, so sums read the same on every SQLite build; never -0. */
export function roundCents(value) {
  return cents(value) / 100 + 0; // + 0 turns -0 into 0
}

/**
 * Whole cents of a typed amount that is to be charged, or null when it is not
 * above 0. The text is a decimal, so a half cent rounds up as written: 12.345
 * times 100 is 1234.4999… in a double, and rounding the product's decimal text
 * first keeps the half cent.
 */
export function amountCents(text) {
  const dollars = parseAmount(text, { subCents: true }).amount;
  if (dollars === undefined) return null;
  const whole = Math.round(Number((dollars * 100).toFixed(6)));
  return Number.isSafeInteger(whole) && whole > 0 ? whole : null;
}

const dollarFormats = new Map();

/**
 * An amount as the screens show money: "$1,234.50", "-$2.50", with `digits`
 * decimals (fees are shown to the hundredth of a cent); the view kit's
 * `formatCurrency` is its two-decimal case. "—" for what is no finite number.
 */
export function dollarText(dollars, digits = 2) {
  if (!Number.isFinite(dollars)) return "—";
  let format = dollarFormats.get(digits);
  if (!format) {
    format = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", minimumFractionDigits: digits, maximumFractionDigits: digits });
    dollarFormats.set(digits, format);
  }
  // Rounded first, so a figure that rounds to nothing never shows as "-$0.00".
  const scale = 10 ** digits;
  const rounded = Math.round(dollars * scale) / scale;
  return format.format(rounded === 0 ? 0 : rounded);
}

/** The same text for a figure in cents. */
export function centsText(value, digits = 2) {
  return Number.isFinite(value) ? dollarText(value / 100, digits) : "—";
}
