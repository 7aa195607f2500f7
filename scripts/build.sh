#!/bin/sh
# build.sh DIR [cmake options...]: configures and builds into DIR.
set -eu
dir=$1
shift
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
