#!/bin/sh
# soak.sh [SECONDS]: builds and runs the soak (default 180 s): plug checks,
# listings, status queries and a hundred downloads and cancels from several
# threads against the emulated logger with a 1% fault rate; fails when
# descriptors, threads or memory are not back where they started or a
# completed download is not byte-exact.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh build -DBUILD_TESTING=ON -- soak
build/tests/soak "${1:-180}"
