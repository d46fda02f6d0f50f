import assert from "node:assert/strict";
import { test } from "node:test";

import { isTokenValid, readJwtClaims } from "/js/jwt_claims.js";

const b64url = (text) => Buffer.from(text, "utf8").toString("base64url");
const jwt = (payload) => `e30.${typeof payload === "string" ? payload : b64url(JSON.stringify(payload))}.sig`;
const future = Math.floor(Date.now() / 1000) + 3600;
const past = Math.floor(Date.now() / 1000) - 1;

// Bytes chosen so the base64url text carries "-" and "_" and needs padding that is left off.
const urlSafe = b64url(JSON.stringify({ exp: future, k: "??>>>~" }));

test("token validity", () => {
  assert.ok(/[-_]/.test(urlSafe) && urlSafe.includes("-") && urlSafe.includes("_") && urlSafe.length % 4 !== 0, urlSafe);
  const cases = [
    ["exp in the future", jwt({ exp: future }), true],
    ["exp in the past", jwt({ exp: past }), false],
    ["exp as a string of digits", jwt({ exp: String(future) }), false],
    ["no exp", jwt({ actor_id: 4 }), false],
    ["absent", null, false],
    ["empty", "", false],
    ["one segment", b64url(JSON.stringify({ exp: future })), false],
    ["empty payload segment", "a..b", false],
    ["bad base64", "e30.!!!*.sig", false],
    ["impossible base64 length", `e30.${b64url(JSON.stringify({ exp: future }))}a.sig`, false],
    ["bad JSON", jwt(b64url('{"exp":')), false],
    ["JSON that is not an object", jwt(b64url(String(future))), false],
    ["invalid UTF-8", jwt(Buffer.from([0x7b, 0xff, 0x7d]).toString("base64url")), false],
    ["\"-\" and \"_\" without padding", jwt(urlSafe), true],
    ["with \"=\" padding", jwt(Buffer.from(JSON.stringify({ exp: future, p: "x" })).toString("base64").replace(/\+/g, "-").replace(/\//g, "_")), true],
    ["UTF-8 claims", jwt({ exp: future, name: "Zoë 日本 🌿" }), true],
  ];
  for (const [name, token, expected] of cases) assert.equal(isTokenValid(token), expected, name);
});

test("claims are read as UTF-8 JSON, or not at all", () => {
  assert.deepEqual(readJwtClaims(jwt({ actor_id: 7, name: "Zoë 日本" })), { actor_id: 7, name: "Zoë 日本" });
  assert.equal(readJwtClaims(jwt(urlSafe)).k, "??>>>~");
  for (const bad of [undefined, 42, "nodots", "a.%%%.c", jwt(b64url("[1]"))]) assert.equal(readJwtClaims(bad), null, String(bad));
});
