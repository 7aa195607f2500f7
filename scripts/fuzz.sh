#!/bin/sh
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each for
# SECONDS (default 60) from its seed corpus. Inputs it finds that widen the
# coverage go to build-fuzz/corpus/<target>; a crash leaves its input as
# build-fuzz/crash-<target>-* and fails the script.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
seconds=${1:-60}
CC=clang CXX=clang++ sh scripts/build.sh build-fuzz -DVKT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
for target in fuzz_reply_block fuzz_volume fuzz_recording_rows fuzz_command_wrappers; do
  echo "== $target, $seconds s =="
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -max_len=60000 -print_final_stats=0 \
      -artifact_prefix="build-fuzz/crash-$target-" "$corpus" "tests/fuzz/corpus/$target" 2>&1 | tail -4
done
echo "fuzzing found nothing"
