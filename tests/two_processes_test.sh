#!/bin/sh
# Two programs on one logger: while one downloads a recording, another lists
# the recordings over and over. The logger takes one command at a time, so
# the library orders the commands of every process on the device object:
# the download arrives whole and every listing succeeds.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
emulator_start "$sim" --dir "$dir/dev" --recording 96M --recording 56321
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
cd "$dir"

"$vkt" download 1 alone.bin >/dev/null

"$vkt" download 1 shared.bin >download.out 2>&1 &
download=$!
lists=0
failures=0
while kill -0 $download 2>/dev/null; do
  if "$vkt" list >/dev/null 2>&1; then lists=$((lists + 1)); else failures=$((failures + 1)); fi
done
rc=0
wait $download || rc=$?
echo "listings during the download: $lists, failed: $failures"
[ "$rc" -eq 0 ] || { echo "the download failed ($rc):"; cat download.out; exit 1; }
cmp alone.bin shared.bin
[ "$failures" -eq 0 ] || { echo "$failures listings failed"; exit 1; }
[ "$lists" -gt 0 ] || { echo "no listing ran during the download"; exit 1; }
echo ok
