// The money rules every screen reads through: what a typed text is worth, whole
// cents of a figure and of an amount to charge, and the plain "$" text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { amountCents, cents, centsText, dollarText, readAmount, roundCents, typedAmount } from "/js/money.js";

const same = (actual, expected, label) => assert.ok(Object.is(actual, expected), `${label}: ${actual} is not ${expected}`);

test("a typed text is worth the decimal number it begins with; without one it is no amount, or 0 where a form stores it", () => {
  const cases = [
    // typed, typedAmount, readAmount
    ["12.35", 12.35, 12.35],
    ["  40 ", 40, 40],
    ["7.5 dollars", 7.5, 7.5],
    ["-12.34", -12.34, -12.34],
    ["-0", -0, -0],
    [".5", 0.5, 0.5],
    ["1,234.50", 1, 1],
    ["$5", null, 0],
    ["", null, 0],
    ["   ", null, 0],
    ["abc", null, 0],
    ["NaN", null, 0],
    ["Infinity", null, 0],
    ["1e400", null, 0],
    [null, null, 0],
    [undefined, null, 0],
    [25, 25, 25],
  ];
  for (const [typed, amount, stored] of cases) {
    same(typedAmount(typed), amount, `typedAmount(${JSON.stringify(typed)})`);
    same(readAmount(typed), stored, `readAmount(${JSON.stringify(typed)})`);
  }
});

test("figures compare in whole cents, and round to them with no -0", () => {
  const cases = [
    // figure, cents, roundCents
    [0.1 + 0.2 - 0.3, 0, 0],
    [0.1 + 0.2, 30, 0.3],
    [-0.001, -0, 0],
    [-0.004, -0, 0],
    [-0.005, -0, 0],
    [-0.006, -1, -0.01],
    [0.005, 1, 0.01],
    [1.005, 100, 1],
    [12.34, 1234, 12.34],
    ["7.25", 725, 7.25],
    [null, 0, 0],
    [undefined, 0, 0],
    ["abc", 0, 0],
    [Number.NaN, 0, 0],
    [Infinity, 0, 0],
  ];
  for (const [figure, whole, rounded] of cases) {
    same(cents(figure), whole, `cents(${figure})`);
    same(roundCents(figure), rounded, `roundCents(${figure})`);
  }
});

test("an amount to charge reads its half cent as typed, and is refused unless above 0", () => {
  const cases = [
    ["12.345", 1235], ["1.005", 101], ["0.29", 29], ["19.99", 1999], ["0.005", 1], ["10 dollars", 1000],
    ["0.004", null], ["0", null], ["-0", null], ["-5", null], ["", null], ["abc", null], ["1e400", null], ["1e300", null],
  ];
  for (const [typed, whole] of cases) assert.equal(amountCents(typed), whole, JSON.stringify(typed));
  // The figure rule keeps the double's answer, where a half cent can fall below.
  assert.equal(cents(1.005), 100);
});

test("plain dollar text: fixed decimals, no thousands separator, a dash for no number", () => {
  const cases = [
    [dollarText(1234.5), "$1234.50"],
    [dollarText(2.5, 4), "$2.5000"],
    [dollarText(0), "$0.00"],
    [dollarText(-0), "$0.00"],
    [dollarText(-2.5), "$-2.50"],
    [dollarText(undefined), "—"],
    [dollarText("5"), "—"],
    [dollarText(Number.NaN), "—"],
    [centsText(1235), "$12.35"],
    [centsText(7.5, 4), "$0.0750"],
    [centsText(123456), "$1234.56"],
    [centsText("500"), "—"],
    [centsText(null, 4), "—"],
    [centsText(Infinity), "—"],
  ];
  cases.forEach(([actual, expected], i) => assert.equal(actual, expected, `case ${i}`));
});
