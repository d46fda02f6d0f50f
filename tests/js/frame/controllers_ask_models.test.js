// Controllers reach the store only through the models: no statement text, no raw store calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const JS = fileURLToPath(new URL("../../../client/public/js/", import.meta.url));
const DIRS = ["mvc/controllers", "controllers"];
// A keyword in capitals inside a string or template literal.
const SQL_TEXT = /(["'`])[^"'`\n]*\b(SELECT|INSERT|UPDATE|DELETE|FROM|WHERE|JOIN)\b/;
const RAW_STORE = /\b(dbExec|dbRun)\b/;

test("no controller holds SQL or calls the store directly", () => {
  const found = [];
  for (const dir of DIRS) {
    for (const name of readdirSync(JS + dir).filter((n) => n.endsWith(".js"))) {
      readFileSync(`${JS}${dir}/${name}`, "utf8").split("\n").forEach((line, i) => {
        if (SQL_TEXT.test(line) || RAW_STORE.test(line)) found.push(`${dir}/${name}:${i + 1}: ${line.trim()}`);
      });
    }
  }
  assert.deepEqual(found, []);
});

test("no markup controller imports a page controller: the rules they share live in the models", () => {
  const found = [];
  for (const name of readdirSync(`${JS}controllers`).filter((n) => n.endsWith(".js"))) {
    for (const [, path] of readFileSync(`${JS}controllers/${name}`, "utf8").matchAll(/from\s+"([^"]+)"/g)) {
      // The page controllers' shared base only lends its helpers (navigate, the save funnel).
      if (path.startsWith("/js/mvc/controllers/") && path !== "/js/mvc/controllers/application_controller.js") found.push(`${name}: ${path}`);
    }
  }
  assert.deepEqual(found, []);
});
