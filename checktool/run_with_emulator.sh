#!/bin/sh
# run_with_emulator.sh [BUILD_DIR] [VKTTestAPI options...]: starts the logger
# emulator in a device directory of its own and opens the check tool on it;
# the emulator ends with the tool. BUILD_DIR defaults to build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ -d "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
[ -x "$build/checktool/VKTTestAPI" ] || sh "$root/scripts/build.sh" "$build"
dir=$(mktemp -d)
EZUSB_DEVICE_DIR=$dir/ezusb
XDG_RUNTIME_DIR=$dir
export EZUSB_DEVICE_DIR XDG_RUNTIME_DIR
mkdir -m 700 "$EZUSB_DEVICE_DIR"
"$build/emulator/vkt-logger-sim" --dir "$EZUSB_DEVICE_DIR" >"$dir/sim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
i=0
until grep -q ready "$dir/sim.out"; do
  i=$((i + 1))
  [ $i -le 100 ] || { cat "$dir/sim.out" >&2; exit 1; }
  sleep 0.1
done
"$build/checktool/VKTTestAPI" "$@"
