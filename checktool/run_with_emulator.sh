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
[ -x "$build/checktool/VKTTestAPI" ] ||
  sh "$root/scripts/build.sh" "$build" -DVKT_BUILD_GUI=ON -- VKTTestAPI vkt-logger-sim
. "$root/scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
EZUSB_DEVICE_DIR=$dir/ezusb
XDG_RUNTIME_DIR=$dir
export EZUSB_DEVICE_DIR XDG_RUNTIME_DIR
mkdir -m 700 "$EZUSB_DEVICE_DIR"
emulator_start "$build/emulator/vkt-logger-sim" --dir "$EZUSB_DEVICE_DIR"
"$build/checktool/VKTTestAPI" "$@"
