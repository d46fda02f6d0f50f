#!/usr/bin/env bash
# `make run-web`: the browser build. Serves client/public on loopback with the web
# host's rules (_headers, _redirects, in-app paths answered with the host page) and
# the sign-in page pointed at the service: FERN_SERVICE_URL, or the local development
# service, started here when nothing answers on its port and stopped with the host.
set -euo pipefail
cd "$(dirname "$0")/.."
web_port=${FERN_WEB_PORT:-47630}
exec ./scripts/with-dev-service.sh sh -c \
  'exec node tools/web-host/main.js --port "$1" --service-url "$FERN_SERVICE_URL"' web-host "$web_port"
