#!/bin/sh
# Runs every test: a normal build, then the same tests under AddressSanitizer
# with UndefinedBehaviorSanitizer, and under ThreadSanitizer; then each fuzz
# target for a minute.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh test
jobs=$(nproc)

echo "== build and test =="
sh scripts/build.sh build -DBUILD_TESTING=ON -DVKT_BUILD_GUI=ON -DVKT_BUILD_PYTHON=ON
(cd build && ctest -j"$jobs" --output-on-failure)

echo "== AddressSanitizer and UndefinedBehaviorSanitizer =="
sh scripts/build.sh build-asan -DVKT_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$jobs" --output-on-failure)

echo "== ThreadSanitizer =="
sh scripts/build.sh build-tsan -DVKT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest -j"$jobs" --output-on-failure)
echo "== Windows: cross builds, export and import checks, checks under Wine =="
sh scripts/windows.sh build-windows
echo "== fuzzing (60 s a target) =="
sh scripts/fuzz.sh 60
echo "all tests passed"
