// Module-resolve hook: the import map of client/public/index.html, plus
// root-absolute paths ("/js/db.js") mapped onto client/public.
import { existsSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

const publicRoot = new URL("../../client/public/", import.meta.url);
const repoRoot = new URL("../../", import.meta.url);
const topLevel = new Set(readdirSync(fileURLToPath(publicRoot)));

// In Node the browser database back end is replaced by a real SQLite file
// that binds values the way the desktop SQL service does.
const testBackend = process.env.FERN_REAL_QVX_DB ? null : new URL("./sqlite_backend.js", import.meta.url).href;

const names = {
  "application": new URL("js/application.js", publicRoot).href,
  "capability_confirm": new URL("js/capability_confirm.js", publicRoot).href,
  "quorvane-client": new URL("js/quorvane-client/index.js", publicRoot).href,
  "@hotwired/stimulus": new URL("node_modules/@hotwired/stimulus/dist/stimulus.js", repoRoot).href,
  "slabwork-js": new URL("platform/slabwork/index.js", publicRoot).href,
};

// The desktop test is made once per page load. A module loaded again under a
// query ("?target=browser") stands for another page: its load makes the test
// again instead of reading the answer the first page's load got.
const desktopTest = new URL("js/is_desktop.js", publicRoot).href;

export async function resolve(specifier, context, next) {
  const resolved = await resolveName(specifier, context, next);
  const search = context.parentURL ? new URL(context.parentURL).search : "";
  return resolved.url === desktopTest && search ? { ...resolved, url: resolved.url + search } : resolved;
}

function resolveName(specifier, context, next) {
  if (Object.hasOwn(names, specifier)) return { url: names[specifier], shortCircuit: true };
  if (specifier === "qvx/db" && testBackend) return { url: testBackend, shortCircuit: true };
  if (specifier.startsWith("qvx/")) {
    return { url: new URL(`platform/qvx/${specifier.slice(4)}.js`, publicRoot).href, shortCircuit: true };
  }
  if (specifier.startsWith("/") && !existsSync(specifier)) {
    const first = specifier.split("/")[1];
    if (topLevel.has(first) || !existsSync(`/${first}`)) {
      return { url: new URL(specifier.slice(1), publicRoot).href, shortCircuit: true };
    }
  }
  return next(specifier, context);
}

