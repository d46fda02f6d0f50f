#!/usr/bin/env node
// Serves the front-end root as a web deployment would:
//   node tools/web-host/main.js [--root DIR] [--host H] [--port N] [--service-url URL]
// The sign-in page's deployment placeholder is filled with the service address.
import { fileURLToPath } from "node:url";
import { loopbackHost, option } from "../cli.js";
import { startWebHost } from "./host.js";

const args = process.argv.slice(2);
const opt = (name, fallback) => option(args, name, fallback);
const host = loopbackHost(args, "web-host");

// The page keeps a service address only over https, or plain http to this machine.
const serviceUrl = opt("--service-url", "").replace(/\/+$/, "");
if (serviceUrl) {
  let url = null;
  try {
    url = new URL(serviceUrl);
  } catch {
    // reported below
  }
  const loopback = url && ["127.0.0.1", "localhost", "[::1]"].includes(url.hostname);
  if (!url || !(url.protocol === "https:" || (url.protocol === "http:" && loopback))) {
    console.error(`[web-host] the service address must be https (plain http only on loopback): ${serviceUrl}`);
    process.exit(2);
  }
}

const root = opt("--root", fileURLToPath(new URL("../../client/public/", import.meta.url)));
const site = await startWebHost({
  root,
  host,
  port: Number(opt("--port", "47630")),
  rewriteHtml: (text) => (serviceUrl ? text.replaceAll("__PROXY_BASE_URL__", serviceUrl) : text),
});
console.log(site.url("/"));

const stop = async () => {
  await site.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
