// A static web host for the front-end root that answers as a deployment's host does:
// the root's "_headers" and "_redirects" rules, pretty paths (".html", "/index.html"),
// and a 200 rewrite keeping the address. Used by `make run-web` and the browser tests.
import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { readFileSync } from "node:fs";
import { extname, join, normalize, sep } from "node:path";
import { SERVICE_PLACEHOLDER, serviceSource } from "./policy.js";

export const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".wasm": "application/wasm",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/vnd.microsoft.icon",
  ".txt": "text/plain",
  ".csv": "text/csv",
  ".map": "application/json",
  ".ts": "text/plain",
  ".mts": "text/plain",
};

// "*" matches any run of characters; everything else is literal.
function patternToRegExp(pattern) {
  const body = pattern
    .split("*")
    .map((part) => part.replace(/[.+?^${}()|[\]\\]/g, "\\$&"))
    .join(".*");
  return new RegExp(`^${body}$`);
}

// "_headers": a path pattern at the start of a line, then indented "Name: value" lines.
export function parseHeaderRules(text) {
  const rules = [];
  let current = null;
  for (const line of text.split(/\r?\n/)) {
    if (line.trim() === "" || line.trim().startsWith("#")) {
      continue;
    }
    if (!/^\s/.test(line)) {
      current = { match: patternToRegExp(line.trim()), headers: [] };
      rules.push(current);
      continue;
    }
    const colon = line.indexOf(":");
    if (current && colon > 0) current.headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
  }
  return rules;
}

// "_redirects": "source target [status]" per line; a trailing "*" in the source is the splat.
export function parseRedirectRules(text) {
  const rules = [];
  for (const line of text.split(/\r?\n/)) {
    const fields = line.trim().split(/\s+/);
    if (fields[0] === "" || fields[0].startsWith("#") || fields.length < 2) continue;
    const status = Number(fields[2] ?? 301);
    rules.push({ match: patternToRegExp(fields[0]), target: fields[1], status: Number.isInteger(status) ? status : 301 });
  }
  return rules;
}

const readRules = (root, name, parse) => {
  try {
    return parse(readFileSync(join(root, name), "utf8"));
  } catch {
    return [];
  }
};

// The host's own rule files are read, never served.
const HOST_RULES = new Set(["_headers", "_redirects"]);

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

// Why a service address cannot be filled into the pages and the policy, or null.
// Its characters are held to those of a plain address, as it goes verbatim into
// a header and an attribute; it must be https, or plain http to this machine,
// so tokens never travel in the clear.
export function serviceUrlProblem(serviceUrl) {
  const plain = "it is not a plain http(s) address";
  if (!/^https?:\/\/[\][A-Za-z0-9.:_-]+(\/[A-Za-z0-9._~/-]*)?$/.test(serviceUrl)) return plain;
  let url;
  try {
    url = new URL(serviceUrl);
  } catch {
    return plain;
  }
  const loopback = ["127.0.0.1", "localhost", "[::1]"].includes(url.hostname);
  return url.protocol === "https:" || loopback ? null : "it must be https (plain http only on loopback)";
}

// Options: root (the folder served), host, port (0 picks one), routes (exact path →
// { type, body, headers } or an async (req, res) handler, answered before any file),
// serviceUrl: the service's base URL, filled in for the deployment placeholder of the
// served pages and of the header rules (without one, the policy admits no service);
// otherServices: more base URLs the policy admits (a test's second service).
export async function startWebHost({ root, host = "127.0.0.1", port = 0, routes = {}, serviceUrl = "", otherServices = [] } = {}) {
  const rootDir = normalize(root.endsWith(sep) ? root : root + sep);
  serviceUrl = serviceUrl.replace(/\/+$/, "");
  const services = [serviceUrl, ...otherServices].filter(Boolean);
  for (const url of services) {
    if (serviceUrlProblem(url)) throw new Error(`service address ${url}: ${serviceUrlProblem(url)}`);
  }
  const source = services.map(serviceSource).join(" ");
  const headerRules = readRules(rootDir, "_headers", parseHeaderRules);
  for (const rule of headerRules) {
    rule.headers = rule.headers.map(([name, value]) => [
      name,
      value.replaceAll(source ? SERVICE_PLACEHOLDER : ` ${SERVICE_PLACEHOLDER}`, source).replaceAll(SERVICE_PLACEHOLDER, source),
    ]);
  }
  const redirectRules = readRules(rootDir, "_redirects", parseRedirectRules);

  // A path inside the root naming a file, trying the pretty forms the hosts accept.
  const fileFor = async (urlPath) => {
    let p = urlPath.endsWith("/") ? urlPath.slice(0, -1) : urlPath;
    p = p === "" ? "index.html" : p.replace(/^\//, "");
    for (const rel of [p, `${p}.html`, `${p}/index.html`]) {
      const full = normalize(join(rootDir, rel));
      if (!full.startsWith(rootDir) || HOST_RULES.has(full.slice(rootDir.length))) continue;
      if (await isFile(full)) return full;
    }
    return null;
  };

  const headersFor = (path) => {
    const out = {};
    for (const rule of headerRules) {
      if (rule.match.test(path)) for (const [name, value] of rule.headers) out[name] = value;
    }
    return out;
  };

  const server = createServer(async (req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, "http://host").pathname);
    } catch {
      res.writeHead(400, { "Content-Type": "text/plain" });
      return void res.end("Bad request");
    }
    try {
      const route = routes[path];
      if (typeof route === "function") return void (await route(req, res));
      if (route) {
        res.writeHead(200, {
          ...headersFor(path),
          "Content-Type": route.type ?? "text/html",
          "Cache-Control": "no-store",
          ...route.headers,
        });
        return void res.end(req.method === "HEAD" ? undefined : route.body);
      }
      let file = await fileFor(path);
      let status = 200;
      if (!file) {
        const rule = redirectRules.find((r) => r.match.test(path));
        if (rule && rule.status !== 200) {
          res.writeHead(rule.status, { Location: rule.target });
          return void res.end();
        }
        if (rule) file = await fileFor(rule.target);
      }
      if (!file) {
        status = 404;
        res.writeHead(status, { ...headersFor(path), "Content-Type": "text/plain" });
        return void res.end("Not found");
      }
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      let body = await readFile(file);
      if (serviceUrl && type === "text/html") body = Buffer.from(body.toString("utf8").replaceAll(SERVICE_PLACEHOLDER, serviceUrl));
      res.writeHead(status, { ...headersFor(path), "Content-Type": type });
      res.end(req.method === "HEAD" ? undefined : body);
    } catch (err) {
      res.writeHead(500, { "Content-Type": "text/plain" });
      res.end(String(err?.stack ?? err));
    }
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(port, host, ok);
  });
  const origin = `http://${host.includes(":") ? `[${host}]` : host}:${server.address().port}`;
  return {
    origin,
    serviceUrl,
    url: (p = "/") => origin + p,
    close: () =>
      new Promise((ok) => {
        server.close(() => ok());
        server.closeAllConnections?.();
      }),
  };
}
