#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Halcyra needs.
# Idempotent and quiet when everything is already present; run as root (or with
# sudo available) on Debian 12.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ clang-14 clang-format-14 libclang-rt-14-dev cmake ninja-build pkg-config make git
  # libraries
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev
  libsqlite3-dev libfmt-dev libexpected-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the tests, demo and benchmarks call
  sqlite3 curl ca-certificates procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
