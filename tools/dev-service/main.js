#!/usr/bin/env node
// Starts the development service: node tools/dev-service/main.js [--port N] [--host H] [--data-dir DIR] [--control] [--publishable-key KEY]
import { loopbackHost, option } from "../cli.js";
import { startDevService } from "./service.js";

const args = process.argv.slice(2);
const opt = (name, fallback) => option(args, name, fallback);
const host = loopbackHost(args, "dev-service");

const service = await startDevService({
  host,
  port: Number(opt("--port", "47631")),
  dataDir: opt("--data-dir", null),
  accessTtlSeconds: Number(opt("--access-ttl", String(15 * 60))),
  control: args.includes("--control"),
  publishableKey: opt("--publishable-key", ""),
  log: (line) => console.error(line),
});
console.log(service.url);

const stop = async () => {
  await service.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
