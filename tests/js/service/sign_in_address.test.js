// Where the sign-in page may send the user back to: a table of forged return
// addresses, on the browser build's origin and on the desktop's own scheme.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { safeReturnPath } from "/js/sign_in_address.js";

const origins = ["http://127.0.0.1:4173", "fernpath-app://localhost"];

// Each address is one that the URL parser turns into another host, or a path
// that would be read as one once handed on.
const refused = [
  "/.//evil.test/p",
  "/..//evil.test/p",
  "/%2e%2e//evil.test/p",
  "/%2E%2e//evil.test/p",
  "/a/..//evil.test/p",
  "/a/b/../..//evil.test/p",
  "/.///evil.test/p",
  "/././/evil.test",
  "/.//",
  "//evil.test",
  "///evil.test",
  "/\\evil.test",
  "/./\\evil.test",
  "/\t/evil.test",
  "/\n/evil.test",
  "/\r\n/evil.test",
  " //evil.test",
  "\\\\evil.test",
  "/..\\/evil.test",
  "/..//x",
  "https://evil.test",
  "http:evil.test",
  "fernpath-app://evil.test/",
  "javascript:alert(1)",
  "evil.test",
  "/auth.html?return=/x",
  "/./auth.html",
  "",
];

const kept = [
  ["/budgets/2024-05?x=1#top", "/budgets/2024-05?x=1#top"],
  ["/a/../accounts", "/accounts"],
  ["/./transactions?q=//x", "/transactions?q=//x"],
  ["/reports#//evil.test", "/reports#//evil.test"],
  ["/%2F%2Fevil.test", "/%2F%2Fevil.test"],
  // Encoded or look-alike slashes stay encoded: the next page reads no host in them.
  ["/%5Cevil.test", "/%5Cevil.test"],
  ["/a/..%2F/evil.test", "/a/..%2F/evil.test"],
  ["/\uFF0F\uFF0Fevil.test", "/%EF%BC%8F%EF%BC%8Fevil.test"],
];

describe("the return address after sign-in", () => {
  for (const origin of origins) {
    const here = new URL(`${origin}/auth.html?return=x`);

    test(`on ${origin} no forged address leads off the origin`, () => {
      const leaks = refused.map((value) => [value, safeReturnPath(value, here)]).filter(([, path]) => path !== null);
      assert.deepEqual(leaks, []);
    });

    test(`on ${origin} the app's own paths come back as the same address`, () => {
      for (const [value, want] of kept) {
        const path = safeReturnPath(value, here);
        assert.equal(path, want, JSON.stringify(value));
        const target = new URL(path, here);
        assert.equal(`${target.protocol}//${target.host}`, origin);
      }
    });
  }
});
