#!/bin/sh
# Download benchmark: a 1 GiB recording and an 8 GiB recording stored as a size
# run, each downloaded from vkt-logger-sim (a separate process) through the
# library and compared with mcopy on the same volume written as an image.
# Needs about 20 GiB free in /tmp for the 8 GiB case.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh build >/dev/null
echo "== 1 GiB recording in one file =="
build/bench/download_bench 1073741824
echo "== 8 GiB recording as a size run of 0xFFFF0000-byte pieces =="
build/bench/download_bench 8589934592 run
