#!/bin/sh
# The main job for now: starts the logger emulator with its default volume and
# drives it through the library with the command-line tool.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh build >/dev/null

work=$(mktemp -d)
export EZUSB_DEVICE_DIR="$work/dev"
mkfifo "$work/ready"
build/emulator/vkt-logger-sim >"$work/ready" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -rf "$work"' EXIT
read -r line <"$work/ready"
echo "$line"

vkt=$(pwd)/build/cli/vkt
cd "$work"
set -x
"$vkt" --log version
"$vkt" --log plugged
"$vkt" --log list
"$vkt" --log start
"$vkt" --log status
"$vkt" --log stop
set +x
echo "--- VKT_API.log ---"
cat VKT_API.log
