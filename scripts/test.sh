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
# Each browser test file starts the workbench on port 8050. Where network namespaces can be
# made (as root, with `ip` at hand), the files run in two lanes side by side, each lane in a
# namespace of its own with a loopback of its own; elsewhere one after the other.
browser_lanes=("workbench examples history" "charts newcomer density")
run_lane() {
  local lane_status=0
  for name in "$@"; do node --test "tests/browser/$name.test.mjs" || lane_status=1; done
  return $lane_status
}
if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  export -f run_lane
  logs=()
  pids=()
  for lane in "${browser_lanes[@]}"; do
    log=$(mktemp)
    logs+=("$log")
    # shellcheck disable=SC2086  # the lane's names are words
    unshare -n bash -c 'ip link set lo up && run_lane "$@"' _ $lane >"$log" 2>&1 &
    pids+=($!)
  done
  for k in "${!pids[@]}"; do
    wait "${pids[$k]}" || status=1
    cat "${logs[$k]}"
    rm -f "${logs[$k]}"
  done
else
  # shellcheck disable=SC2086
  run_lane ${browser_lanes[*]} || status=1
fi
exit $status
