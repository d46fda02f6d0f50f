#!/usr/bin/env bash
# Starts the local development service on loopback and prints its URL on the first
# line of standard output. Usage: scripts/dev-service.sh [PORT] [DATA_DIR] [more options]
#   PORT      default 47631 (FERN_DEV_SERVICE_PORT)
#   DATA_DIR  default ${XDG_STATE_HOME:-~/.local/state}/fern-path-dev-service
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-${FERN_DEV_SERVICE_PORT:-47631}}
data=${2:-${XDG_STATE_HOME:-$HOME/.local/state}/fern-path-dev-service}
shift $(( $# > 2 ? 2 : $# ))
exec node tools/dev-service/main.js --host 127.0.0.1 --port "$port" --data-dir "$data" "$@"
