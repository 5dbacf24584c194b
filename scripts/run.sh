#!/usr/bin/env bash
# Installs what is missing, builds, and starts the workbench on port 8050.
# The access password comes from the environment: ACCESS_PASSWORD=... scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh
exec build/tunnel-clustering
