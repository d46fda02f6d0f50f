// Money, written once: what a typed amount reads as, whole cents, and an amount as
// plain "$" text. Amounts are dollars in doubles, so every comparison goes through
// whole cents; the lists' own currency format is the view kit's `formatCurrency`.

/** The decimal number that a typed text begins with ("7.5 dollars" is 7.5), or null when it begins with none. */
export function typedAmount(text) {
  const n = Number.parseFloat(String(text ?? ""));
  return Number.isFinite(n) ? n : null;
}

/** A typed amount for a form that stores what it is given: the number the text begins with, else 0. */
export function readAmount(text) {
  return typedAmount(text) ?? 0;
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
  const dollars = typedAmount(text);
  if (dollars === null) return null;
  const whole = Math.round(Number((dollars * 100).toFixed(6)));
  return Number.isSafeInteger(whole) && whole > 0 ? whole : null;
}

/** "$" and the dollars with `digits` decimals and no thousands separator ("$1234.50"); "—" for what is no finite number. */
export function dollarText(dollars, digits = 2) {
  return Number.isFinite(dollars) ? `$${dollars.toFixed(digits)}` : "—";
}

/** The same text for a figure in cents. */
export function centsText(value, digits = 2) {
  return Number.isFinite(value) ? dollarText(value / 100, digits) : "—";
}
