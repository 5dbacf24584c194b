#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz/, built with clang-16 into build-fuzz/ with
# AddressSanitizer and UBSan.
#   scripts/fuzz.sh 0 [TARGET...]        replays the committed seeds (tests/fuzz/corpus/<target>/)
#   scripts/fuzz.sh SECONDS [TARGET...]  fuzzes each target for SECONDS, starting from the seeds;
#       new inputs go to build-fuzz/corpus/<target>/, failing ones to build-fuzz/artifacts/<target>/
# TARGET is a name such as data_file (all of them by default). Exits non-zero if any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-}
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]  (0 replays the seeds)" >&2
  exit 2
fi
shift
targets=("$@")
goals=("${targets[@]/#/fuzz_}")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
  goals=(fuzz_all)
fi

scripts/install_deps.sh --fuzz
# -O1 with line tables only (-g1): fast enough to fuzz, quick to build, stacks with files and lines.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTUNNEL_FUZZ=ON \
  -DTUNNEL_BUILD_TESTS=OFF -DTUNNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j2 --target "${goals[@]}"

sanitizers="$PWD/tests/sanitizers"
export ASAN_OPTIONS="detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
summary=()
for target in "${targets[@]}"; do
  program="build-fuzz/fuzz/fuzz_$target"
  seeds="tests/fuzz/corpus/$target"
  log="build-fuzz/fuzz_$target.log"
  if [ "$seconds" -eq 0 ]; then
    # Every seed once, each as its own run.
    if "$program" "$seeds"/* >"$log" 2>&1; then
      summary+=("$target: $(find "$seeds" -type f | wc -l) seeds replayed, ok")
    else
      status=1
      summary+=("$target: FAILED on a seed (see $log)")
      tail -n 40 "$log" >&2
    fi
  else
    corpus="build-fuzz/corpus/$target"
    artifacts="build-fuzz/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    if "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1; then
      result=ok
    else
      status=1
      result="FAILED, input in $artifacts/ (see $log)"
      tail -n 40 "$log" >&2
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    summary+=("$target: ${runs:-?} executions (${rate:-?}/s), corpus $(find "$corpus" -type f | wc -l) inputs, $result")
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
