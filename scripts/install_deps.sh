#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing:
# Debian packages with apt-get, the page's npm packages with npm ci.
# --fuzz also installs what the fuzzing build needs (scripts/fuzz.sh), which the
# workbench itself does not.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz=0
for argument in "$@"; do
  case "$argument" in
    --fuzz) fuzz=1 ;;
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
  esac
done

packages=(
  # Ninja builds the checking build (scripts/sanitize.sh).
  g++ cmake make ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # The HTTP server: Boost.Beast on Boost.Asio, HTTPS through OpenSSL (the openssl tool
  # makes the test certificates). cpp-httplib is the tests' HTTP client.
  libboost-dev libssl-dev openssl libcpp-httplib-dev
  # libzip's CMake package config checks for its three command-line tools.
  nlohmann-json3-dev libcairo2-dev libzip-dev zipcmp zipmerge ziptool
  # The chart images are PNG-encoded with libdeflate directly. The sessions kept on disk, in
  # SQLite: zstd packs their steps and tables (libdeflate reads those of older stores).
  libdeflate-dev libsqlite3-dev libzstd-dev
  # unzip checks the chart archives in the tests (unzip -t); curl fetches one in the archive
  # bench (build/bench/launcher_archive_stream); ip gives the browser tests and benches a
  # loopback of their own inside `unshare -n`.
  unzip curl iproute2
  # The clustering's vector code: Highway, with run-time choice of the instruction set.
  libhwy-dev
  fonts-lato fonts-dejavu-core
  # tunnel-cluster: its arguments are read with CLI11; under mpirun it shares the tries
  # among machines through Open MPI.
  libcli11-dev openmpi-bin libopenmpi-dev
  # The Python package tunnel_clustering (pybind11, built by setup.py through CMake), its
  # estimator's base (scikit-learn), its tests (pytest) and the Python guide's example
  # (pandas, matplotlib); venv and pip for `pip install --no-build-isolation .`.
  pybind11-dev python3-pybind11 python3-numpy python3-sklearn python3-pandas python3-matplotlib
  python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
  chromium
)
if [ "$fuzz" -eq 1 ]; then
  # g++ brings its own AddressSanitizer, UBSan and ThreadSanitizer runtimes (libasan8,
  # libubsan1, libtsan2). The fuzz targets need clang: clang-16 compiles the project, and
  # libFuzzer with clang's sanitizer runtimes is in libclang-rt-16-dev, which clang-16 only
  # recommends.
  packages+=(clang-16 libclang-rt-16-dev)
fi

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# One dpkg-query for all of them: the installed ones are listed with their status.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
  | awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' || true)
missing=()
for package in "${packages[@]}"; do
  grep -qxF "$package" <<<"$installed" || missing+=("$package")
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
