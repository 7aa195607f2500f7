#!/bin/sh
# vkt download: ends with 0 once the file holds the recording (byte for byte
# as mtools copies it out of an image of the same volume), and with 1 for a
# recording the logger does not have or when no logger answers.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
volume="--recording 1000000 --recording 56321"
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" $volume
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
cd "$dir"

"$vkt" download 1 one.bin
"$sim" $volume --write-image volume.img >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -n -i volume.img@@1M ::RC000010.VKT one.mcopy
cmp one.bin one.mcopy

rc=0
"$vkt" download 3 three.bin || rc=$?
[ "$rc" -eq 1 ] || { echo "recording 3 gave exit code $rc"; exit 1; }
[ ! -e three.bin ] || { echo "a file for recording 3"; exit 1; }

emulator_stop
rc=0
"$vkt" download 1 none.bin || rc=$?
[ "$rc" -eq 1 ] || { echo "no logger gave exit code $rc"; exit 1; }
echo ok
