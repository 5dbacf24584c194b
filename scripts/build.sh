#!/usr/bin/env bash
# Configures and builds into build/. TUNNEL_BUILD_BENCH=OFF leaves the benchmarks out.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNNEL_BUILD_BENCH="${TUNNEL_BUILD_BENCH:-ON}" >/dev/null
cmake --build build -j "$(nproc)"
