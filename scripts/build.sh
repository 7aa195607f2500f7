#!/bin/sh
# build.sh DIR [cmake options...] [-- TARGET...]: configures DIR and builds
# it (only the TARGETs when given), showing CMake's messages, the build's
# progress and every error.
set -eu
dir=$1
shift
options=""
targets=""
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets="$*"
    break
  fi
  options="$options $(printf '%s' "$1" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
  shift
done
eval "set -- $options"
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "$@"
if [ -n "$targets" ]; then
  # shellcheck disable=SC2086
  cmake --build "$dir" --target $targets
else
  cmake --build "$dir"
fi
