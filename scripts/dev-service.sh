#!/usr/bin/env bash
# The local development service (tools/dev-service).
#
#   scripts/dev-service.sh [PORT] [DATA_DIR] [more options]
#       Starts it on 127.0.0.1 and prints its URL as the first line of standard output.
#       PORT defaults to 47631 (or FERN_DEV_SERVICE_PORT); DATA_DIR, where its accounts
#       are kept, to ${XDG_STATE_HOME:-~/.local/state}/fern-path-dev-service.
#   scripts/dev-service.sh --config-module URL
#       Prints client/public/js/service_config.js with the desktop's built-in service
#       address set to URL, for a build that should talk to a local service.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--config-module" ]; then
  url=${2:?usage: $0 --config-module URL}
  node -e '
    const [file, url] = process.argv.slice(1);
    const text = require("fs").readFileSync(file, "utf8");
    const line = /^export const DESKTOP_FALLBACK_PROXY_BASE_URL = ".*";$/m;
    if (!line.test(text)) { console.error("service_config.js: constant not found"); process.exit(1); }
    process.stdout.write(text.replace(line, `export const DESKTOP_FALLBACK_PROXY_BASE_URL = ${JSON.stringify(url.replace(/\/+$/, ""))};`));
  ' client/public/js/service_config.js "$url"
  exit 0
fi

port=${1:-${FERN_DEV_SERVICE_PORT:-47631}}
data=${2:-${XDG_STATE_HOME:-$HOME/.local/state}/fern-path-dev-service}
shift $(( $# > 2 ? 2 : $# ))
exec node tools/dev-service/main.js --host 127.0.0.1 --port "$port" --data-dir "$data" "$@"
