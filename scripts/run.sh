#!/usr/bin/env bash
# `make run`: starts the app against its built-in defaults. The built-in service
# address is the local development service unless the build set FERN_SERVICE_URL,
# so that service is started here first (and stopped with the app) when nothing
# already answers on its port.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
port=${FERN_DEV_SERVICE_PORT:-47631}

service=""
if [ -z "${FERN_SERVICE_URL:-}" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  ./scripts/dev-service.sh "$port" >/dev/null &
  service=$!
  trap 'kill "$service" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  echo "development service on http://127.0.0.1:$port (accounts are local to this machine)"
fi

"$build/fern-path"
