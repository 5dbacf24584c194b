#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: the C++ suites through
# CTest, the Python package's and the command's signals through pytest (Debian's Python,
# which holds the python3-* packages), then the browser tests against the real executable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || status=1
# Each browser test file starts the workbench on port 8050, so they run one after the other.
node --test tests/browser/workbench.test.mjs || status=1
node --test tests/browser/examples.test.mjs || status=1
node --test tests/browser/charts.test.mjs || status=1
node --test tests/browser/newcomer.test.mjs || status=1
node --test tests/browser/history.test.mjs || status=1
node --test tests/browser/density.test.mjs || status=1
exit $status
