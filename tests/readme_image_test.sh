#!/bin/sh
# The example of a volume image made with the dosfstools and mtools, in the
# notes on the emulated logger, does what it says: its commands, taken from
# the page as they stand, make an image that vkt-logger-sim serves and vkt
# lists and downloads.
# readme_image_test.sh PAGE SIM VKT
set -eu
readme=$1
sim=$2
vkt=$3
command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null || { echo "no mkfs.fat or mcopy"; exit 77; }
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
cd "$dir"
# The indented lines after "An image made with the" up to the emulator's.
awk '/An image made with the/ { found = 1 }
     found && /^    / { if ($0 ~ /vkt-logger-sim/) exit; sub(/^    /, ""); print }' "$readme" >example.sh
grep -q '^mkfs.fat ' example.sh && grep -q '^mcopy ' example.sh || fail "no example in $readme: $(cat example.sh)"
echo "logger settings" >LOGGER.CFG
echo "events" >EVENTS.LOG
head -c 100000 /dev/urandom >RC000010.VKT
export MTOOLS_SKIP_CHECK=1
sh -e example.sh >example.out 2>&1 || fail "the example: $(cat example.out)"
emulator_start "$sim" --dir "$dir/dev" --image logger.img --cow
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
[ "$("$vkt" count)" = 1 ] || fail "vkt count: $("$vkt" count 2>&1)"
"$vkt" list | grep -q "^   1  RC000010\.VKT .* 100000$" || fail "vkt list: $("$vkt" list 2>&1)"
"$vkt" -q download 1 copy.bin >/dev/null
cmp copy.bin RC000010.VKT || fail "the download differs"
echo ok
