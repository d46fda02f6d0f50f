#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, then the npm packages.
# Safe to run again: it only asks apt for packages that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libsqlite3-dev sqlite3 libbrotli-dev
  nlohmann-json3-dev googletest libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 xdg-utils desktop-file-utils libxtst-dev
  chromium webkit2gtk-driver imagemagick x11-utils
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from elsewhere (nvm, a tarball); do not fight them
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The native test module builds against Node's headers. Unless the user says
# where they are, take the system's (Debian's nodejs ships them) when they are
# those of the node that runs, rather than downloading them from a host this
# machine may not reach.
system_node_headers() {
  local h=/usr/include/node v
  [ -f "$h/node.h" ] && [ -f "$h/common.gypi" ] && [ -f "$h/node_version.h" ] || return 1
  v=$(awk '/define NODE_(MAJOR|MINOR|PATCH)_VERSION/ {printf "%s%s", sep, $3; sep="."}' "$h/node_version.h")
  [ "$v" = "$(node -p process.versions.node 2>/dev/null)" ]
}
nodedir=$(npm config get nodedir 2>/dev/null || true)
if [ -z "${npm_config_nodedir:-}" ] && { [ -z "$nodedir" ] || [ "$nodedir" = undefined ] || [ "$nodedir" = null ]; } &&
  system_node_headers; then
  export npm_config_nodedir=/usr
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
