#!/usr/bin/env node
// Starts the development service: node tools/dev-service/main.js [--port N] [--host H] [--data-dir DIR] [--control] [--publishable-key KEY]
import { startDevService } from "./service.js";

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};

const host = opt("--host", "127.0.0.1");
if (!["127.0.0.1", "localhost", "::1"].includes(host)) {
  console.error("[dev-service] refusing to listen beyond loopback:", host);
  process.exit(2);
}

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
