#!/usr/bin/env bash
# Builds the test suites whose code runs on several threads with ThreadSanitizer into
# build-tsan/ and runs them through CTest: launcher (the HTTP server's workers against
# the workspace lock), web (the chart archive draws on several threads), workspace (a
# calculation watched and stopped from another thread, runs over eps beside updates) and
# mathmodel (the tries of a call, the spatial index's build and the probes of the tubes'
# contents, each on several threads). Reports inside system libraries are suppressed by the
# commented tests/sanitizers/tsan.supp; any other report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

modules=(launcher web workspace mathmodel)

# g++ brings the ThreadSanitizer runtime (libtsan2).
scripts/install_deps.sh
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DTUNNEL_SANITIZE=thread -DTUNNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j2 --target "${modules[@]/%/_tests}"

export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
labels=$(IFS='|'; echo "${modules[*]}")
(cd build-tsan && ctest --output-on-failure -j "$(nproc)" -L "^($labels)\$")
