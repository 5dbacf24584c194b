#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing:
# Debian packages with apt-get, the page's npm packages with npm ci.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # libzip's CMake package config checks for its three command-line tools.
  libcpp-httplib-dev nlohmann-json3-dev libcairo2-dev libzip-dev zipcmp zipmerge ziptool
  # The chart images are PNG-encoded with zlib directly.
  zlib1g-dev
  # The clustering's vector code: Highway, with run-time choice of the instruction set.
  libhwy-dev
  fonts-lato fonts-dejavu-core
  chromium
)

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_if_needed apt-get update -q
  DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -q "${missing[@]}"
fi

# npm ci only when node_modules does not match the committed lock file.
if ! cmp -s package-lock.json node_modules/.lock-copy.json 2>/dev/null; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.lock-copy.json
fi
