#!/usr/bin/env bash
# Runs a command with the local development service up: starts it first (and stops
# it with the command) when FERN_SERVICE_URL names no other service and nothing
# already answers on its port. The command sees the service's address in
# FERN_SERVICE_URL.
#
#   scripts/with-dev-service.sh COMMAND [ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
port=${FERN_DEV_SERVICE_PORT:-47631}
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

service=""
if [ -z "${FERN_SERVICE_URL:-}" ]; then
  if ! answers; then
    ./scripts/dev-service.sh "$port" >/dev/null &
    service=$!
    for _ in $(seq 50); do
      answers && break
      sleep 0.1
    done
    echo "development service on http://127.0.0.1:$port (accounts are local to this machine)"
  fi
  export FERN_SERVICE_URL="http://127.0.0.1:$port"
fi

if [ -z "$service" ]; then
  exec "$@"
fi
trap 'kill "$service" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
"$@"
