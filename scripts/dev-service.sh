#!/usr/bin/env bash
# The local development service (tools/dev-service).
#
#   scripts/dev-service.sh [PORT] [DATA_DIR] [more options]
#       Starts it on 127.0.0.1 and prints its URL as the first line of standard output.
#       PORT defaults to 47631 (or FERN_DEV_SERVICE_PORT); DATA_DIR, where its accounts
#       are kept, to ${XDG_STATE_HOME:-~/.local/state}/fern-path-dev-service.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${1:-${FERN_DEV_SERVICE_PORT:-47631}}
data=${2:-${XDG_STATE_HOME:-$HOME/.local/state}/fern-path-dev-service}
shift $(( $# > 2 ? 2 : $# ))
exec node tools/dev-service/main.js --host 127.0.0.1 --port "$port" --data-dir "$data" "$@"
