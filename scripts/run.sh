#!/usr/bin/env bash
# `make run`: starts the app against its built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exec "$build/fern-path"
