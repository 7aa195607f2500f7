#!/bin/sh
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each for
# SECONDS (default 60) from its starting corpus. Inputs it finds that widen the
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
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -max_len=60000 \
      -artifact_prefix="build-fuzz/crash-$target-" "$corpus" "tests/fuzz/corpus/$target" \
      >"build-fuzz/$target.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    grep -A30 -E "ERROR|runtime error|deadly signal" "build-fuzz/$target.log" | head -60
    echo "$target failed; the input is in build-fuzz/crash-$target-*"
    exit 1
  fi
  grep -E "^Done [0-9]+ runs" "build-fuzz/$target.log" || tail -2 "build-fuzz/$target.log"
done
echo "fuzzing found nothing"
