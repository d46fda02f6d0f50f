// Command-line helpers shared by the loopback tools.

export const LOOPBACK_HOSTS = ["127.0.0.1", "localhost", "::1"];

// `--name value` from argv, or the fallback.
export function option(args, name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

// The tools serve this machine only: any other listening address ends the process.
export function loopbackHost(args, tag) {
  const host = option(args, "--host", "127.0.0.1");
  if (!LOOPBACK_HOSTS.includes(host)) {
    console.error(`[${tag}] refusing to listen beyond loopback:`, host);
    process.exit(2);
  }
  return host;
}
