#!/usr/bin/env bash
# Starts the real app under a virtual display and saves a screenshot of the screen.
#   scripts/screenshot.sh [build-dir] [out.png] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; out=${2:-build/screenshot.png}; wait_s=${3:-4}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash -c '
    "$1" & app=$!
    sleep "$3"
    import -window root "$2"
    kill $app; wait $app 2>/dev/null || true' _ "$build/fern-path" "$out" "$wait_s"
echo "saved $out"
