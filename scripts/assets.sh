#!/usr/bin/env bash
# Front-end build outputs: libraries copied from node_modules and the generated stylesheet.
# They are git-ignored; everything under client/public ends up in the built-in catalogue.
set -euo pipefail
cd "$(dirname "$0")/.."
pub=client/public
nm=node_modules

copy() { # copy only when changed, so the catalogue is not rebuilt for nothing
  mkdir -p "$(dirname "$2")"
  cmp -s "$1" "$2" || cp "$1" "$2"
}

copy "$nm/@hotwired/stimulus/dist/stimulus.js" "$pub/assets/stimulus.min.js"
copy "$nm/chart.js/dist/chart.umd.js" "$pub/assets/chart.umd.js"
for f in index.mjs node.mjs index.d.mts sqlite3-worker1.mjs sqlite3-opfs-async-proxy.js sqlite3.wasm; do
  copy "$nm/@sqlite.org/sqlite-wasm/dist/$f" "$pub/sqlite/$f"
done

# Tailwind scans the front-end sources for class names; write to a temp file first
# so an unchanged stylesheet keeps its time stamp.
if [ -f client/styles/app.css ]; then
  tmp=$(mktemp)
  "$nm/.bin/tailwindcss" -i client/styles/app.css -o "$tmp" --minify >/dev/null 2>&1 \
    || "$nm/.bin/tailwindcss" -i client/styles/app.css -o "$tmp" --minify
  chmod 644 "$tmp"
  copy "$tmp" "$pub/assets/tailwind.css"
  rm -f "$tmp"
fi
