#!/bin/sh
# vkt erase against vkt-logger-sim with a short erase time: the tool reports
# "Ready!" once the library's first poll (2 s after the command) finds the
# logger done, and the volume then lists no recordings. Without a logger the
# tool fails at once.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"

if "$sim" --dir "$dir/dev" --erase-time 3600001 >/dev/null 2>&1; then echo "accepted a too long erase time"; exit 1; fi

emulator_start "$sim" --dir "$dir/dev" --recording 3K --recording 5000 --erase-time 500

"$vkt" list | grep -q '^recordings: 2$' || { echo "the recordings are not there"; exit 1; }
"$vkt" erase --yes >"$dir/erase"
cat "$dir/erase"
grep -q '^Ready!$' "$dir/erase" || { echo "no Ready!"; exit 1; }
"$vkt" list | grep -q '^recordings: 0$' || { echo "the recordings were not erased"; exit 1; }

emulator_stop
if "$vkt" erase --yes; then echo "erase without a logger"; exit 1; fi
echo ok
