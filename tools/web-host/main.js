#!/usr/bin/env node
// Serves the front-end root as a web deployment would:
//   node tools/web-host/main.js [--root DIR] [--host H] [--port N] [--service-url URL]
// The deployment placeholder of the sign-in page and of the policy is filled with
// the service address.
import { fileURLToPath } from "node:url";
import { loopbackHost, option } from "../cli.js";
import { serviceUrlProblem, startWebHost } from "./host.js";

const args = process.argv.slice(2);
const opt = (name, fallback) => option(args, name, fallback);
const host = loopbackHost(args, "web-host");

const serviceUrl = opt("--service-url", "").replace(/\/+$/, "");
if (serviceUrl && serviceUrlProblem(serviceUrl)) {
  console.error(`[web-host] the service address is refused, ${serviceUrlProblem(serviceUrl)}: ${serviceUrl}`);
  process.exit(2);
}

const root = opt("--root", fileURLToPath(new URL("../../client/public/", import.meta.url)));
const site = await startWebHost({
  root,
  host,
  port: Number(opt("--port", "47630")),
  serviceUrl,
});
console.log(site.url("/"));

const stop = async () => {
  await site.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
