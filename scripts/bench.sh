#!/bin/sh
# Download benchmark (not a test): a 256 MiB recording through the emulator's
# USB 2.0 link model, then 1 GiB in one file and 8 GiB as a size run, each
# unthrottled and alternated five times with mcopy on the same volume; a
# download beside a program that lists the recordings in a tight loop; the
# cost of the device lock when nobody else wants the device.
# Needs about 20 GiB free in /tmp for the 8 GiB case.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh build -- download_bench vkt-logger-sim
echo "== 256 MiB through the USB 2.0 link model =="
build/bench/download_bench linked 268435456
echo "== 1 GiB recording in one file, unthrottled =="
build/bench/download_bench unthrottled 1073741824
echo "== 8 GiB recording as a size run of 0xFFFF0000-byte pieces, unthrottled =="
build/bench/download_bench unthrottled 8589934592 run
echo "== 64 MiB through the USB 2.0 link model, alone and beside a tight-loop lister =="
build/bench/download_bench fair 67108864 3
echo "== the device lock, uncontended =="
build/bench/lock_bench
