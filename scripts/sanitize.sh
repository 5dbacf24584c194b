#!/usr/bin/env bash
# Builds the C++ test suites with AddressSanitizer (leaks included) and UBSan into
# build-asan/ and runs them through CTest. Reports that arise inside system libraries are
# suppressed by the commented files in tests/sanitizers/; any other report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# g++ brings the sanitizer runtimes (libasan8, libubsan1).
scripts/install_deps.sh
# -O1 with line tables only (-g1): quick to build and run, stacks with files and lines.
# Ninja compiles a library's sources while the libraries below it are still being linked,
# so that the two cores stay busy (make left one idle while the HTTP server's longest
# source compiled alone); a build-asan/ made by another generator is made anew.
if [ -f build-asan/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DTUNNEL_SANITIZE=address,undefined -DTUNNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j2

sanitizers="$PWD/tests/sanitizers"
export ASAN_OPTIONS="detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest --output-on-failure -j "$(nproc)")
