#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Halcyra needs,
# then the dashboard's npm packages exactly as web/package-lock.json pins them.
# Idempotent and quiet when everything is already present; run as root (or with
# sudo available) on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  # toolchain
  build-essential g++ clang-14 clang-format-14 libclang-rt-14-dev cmake ninja-build pkg-config make git ccache
  # libraries
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev
  libsqlite3-dev libfmt-dev libexpected-dev prometheus-cpp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the tests, demo and benchmarks call
  sqlite3 curl ca-certificates procps
  # the browser the dashboard's tests drive
  chromium
  # the Debian package's checks (lintian) and the monitoring rules' checks (promtool, and
  # the Prometheus server of the end-to-end test, whose own service is left stopped)
  lintian prometheus
)
# Node.js 18 or newer builds and tests the dashboard's browser app (building Halcyra
# itself needs none: web/dist is committed). Debian 12's own nodejs and npm do; a
# newer nodejs installed from elsewhere brings its own npm and is used as it is.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi

  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Prometheus is a tool of the tests here, not a service of this machine: while it is
  # installed, a policy that refuses every service start keeps its packaged service from
  # starting, and on a systemd machine it is not started at boot either.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [[ " ${missing[*]} " == *" prometheus "* && ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 0755 "$policy"
    own_policy=1
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$own_policy" ]; then
    $sudo rm -f "$policy"
    trap - EXIT
    if [ -d /run/systemd/system ]; then
      $sudo systemctl disable --now prometheus.service >/dev/null 2>&1 || true
    fi
  fi
fi

node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 18 ]; then
  echo "install-deps: the dashboard needs Node.js 18 or newer, found $(node --version)" >&2
  exit 1
fi

# The dashboard's npm packages: `npm ci` from the committed lock file, again only
# when the lock file changed since the last install.
web="$root/web"
stamp="$web/node_modules/.installed-from-lock"
if ! cmp -s "$web/package-lock.json" "$stamp"; then
  echo "install-deps: npm ci in web/" >&2
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$web/package-lock.json" "$stamp"
fi
