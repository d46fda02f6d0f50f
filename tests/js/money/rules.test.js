// The money rules every screen reads through: what a typed text is worth, whole
// cents of a figure and of an amount to charge, and the plain "$" text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { amountCents, amountProblem, cents, centsText, dollarText, parseAmount, parseAmountOr, roundCents } from "/js/money.js";
import { formatCurrency } from "slabwork-js";

const same = (actual, expected, label) => assert.ok(Object.is(actual, expected), `${label}: ${actual} is not ${expected}`);

const AS_NUMBER = "Enter the amount as a number in dollars, such as 12.50.";
const GROUPS = "Write thousands in groups of three (1,234.50), or leave the separators out.";
const CENTS = "Enter at most two decimals: amounts are dollars and cents, such as 25.50.";
const EXPONENT = "Write the amount out in full, such as 1000: an exponent (1e3) is not read.";

test("a typed amount is read exactly as written, or refused with the reason; never a guess", () => {
  const cases = [
    // typed, amount or problem
    ["12.50", 12.5],
    ["12,50", 12.5],
    ["0,5", 0.5],

    ["1,234.50", 1234.5],
    ["1.234,50", 1234.5],
    ["1 234,50", 1234.5],
    ["1\u202f234,50", 1234.5],
    ["1'234.50", 1234.5],
    ["12,345,678", 12345678],
    ["1.234.567", 1234567],

    ["$12", 12],
    ["-$12", -12],
    ["$-12", -12],
    ["\u22125", -5],
    ["+5", 5],
    ["-0", 0],
    [" 7 ", 7],
    [".5", 0.5],
    ["5.", 5],
    [25, 25],
    ["1,234", { problem: "Write 1,234 as 1234 or as 1.234: its comma could mean either." }],
    ["1.234", { problem: CENTS }],
    ["12,3456", { problem: CENTS }],
    ["0,500", { problem: CENTS }],
    ["1e3", { problem: EXPONENT }],
    ["1.5E3", { problem: EXPONENT }],
    ["1e400", { problem: EXPONENT }],
    ["1,23.45", { problem: GROUPS }],
    ["1.234.5", { problem: GROUPS }],
    ["12,345.67.8", { problem: GROUPS }],
    ["1,234 567", { problem: GROUPS }],
    ["€12", { problem: AS_NUMBER }],
    ["12 USD", { problem: AS_NUMBER }],
    ["$$5", { problem: AS_NUMBER }],
    ["--5", { problem: AS_NUMBER }],
    ["7.5 dollars", { problem: AS_NUMBER }],
    ["abc", { problem: AS_NUMBER }],
    ["NaN", { problem: AS_NUMBER }],
    ["Infinity", { problem: AS_NUMBER }],
    [".", { problem: AS_NUMBER }],
    [Number.NaN, { problem: AS_NUMBER }],
    ["", { empty: true, problem: "Enter an amount." }],
    ["   ", { empty: true, problem: "Enter an amount." }],
    [null, { empty: true, problem: "Enter an amount." }],
  ];
  for (const [typed, expected] of cases) {
    const label = JSON.stringify(typed);
    const read = parseAmount(typed);
    if (typeof expected === "number") {
      assert.equal(read.problem, undefined, label);
      same(read.amount, expected, label);
    } else {
      assert.deepEqual(read, expected, label);
    }
  }
});

test("a blank field stores the form's own value; several amounts answer the first refusal", () => {
  assert.deepEqual(parseAmountOr("", 0), { amount: 0 });
  assert.deepEqual(parseAmountOr("12,50", 0), { amount: 12.5 });
  assert.deepEqual(parseAmountOr("1e3", 0), { problem: EXPONENT });
  assert.deepEqual(parseAmount("12,345", { subCents: true }), { problem: "Write 12,345 as 12345 or as 12.345: its comma could mean either." });
  assert.deepEqual(parseAmount("12.345", { subCents: true }), { amount: 12.345 });
  assert.equal(amountProblem(["20", "", "1e3", "abc"]), EXPONENT);
  assert.equal(amountProblem(["20", "", "2,5"]), null);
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
    ["12.345", 1235], ["1.005", 101], ["0.29", 29], ["19.99", 1999], ["0.005", 1], ["12,50", 1250], ["1,234.50", 123450],
    ["10 dollars", null], ["1e3", null], ["0.004", null], ["0", null], ["-0", null], ["-5", null], ["", null], ["abc", null], ["1e400", null], ["1e300", null],
  ];
  for (const [typed, whole] of cases) assert.equal(amountCents(typed), whole, JSON.stringify(typed));
  // The figure rule keeps the double's answer, where a half cent can fall below.
  assert.equal(cents(1.005), 100);
});

test("money on screen reads one way: grouped thousands, the minus before the \"$\", no -$0.00", () => {
  const cases = [
    [dollarText(1234.5), "$1,234.50"],
    [dollarText(2.5, 4), "$2.5000"],
    [dollarText(0), "$0.00"],
    [dollarText(-0), "$0.00"],
    [dollarText(-0.001), "$0.00"],
    [dollarText(-2.5), "-$2.50"],
    [dollarText(undefined), "—"],
    [dollarText("5"), "—"],
    [dollarText(Number.NaN), "—"],
    [centsText(1235), "$12.35"],
    [centsText(7.5, 4), "$0.0750"],
    [centsText(123456), "$1,234.56"],
    [centsText("500"), "—"],
    [centsText(null, 4), "—"],
    [centsText(Infinity), "—"],
  ];
  cases.forEach(([actual, expected], i) => assert.equal(actual, expected, `case ${i}`));
  // The view kit's currency text is the two-decimal case of the same rule.
  for (const n of [0, 1234.5, -2.5, -0.004, 0.005, 1e9 + 0.1, 12345678.9]) assert.equal(dollarText(n), formatCurrency(n), String(n));
});
