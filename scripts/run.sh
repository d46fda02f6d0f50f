#!/usr/bin/env bash
# `make run`: starts the app against its built-in defaults. The built-in service
# address is the local development service unless the build set FERN_SERVICE_URL,
# so that service is started first (and stopped with the app) when nothing
# already answers on its port.
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./scripts/with-dev-service.sh "${1:-build}/fern-path"
