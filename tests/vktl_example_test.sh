#!/bin/sh
# vktl_example_test.sh SIM LIBRARY_DIR INCLUDE_DIR EXAMPLE [SANITIZER]: the handle API's
# example program, compiled as a user would against the library, downloads
# every recording of three emulated loggers, each byte-exact against mcopy's
# copy from the logger's volume image; the third stores its four recordings
# under two names, and each still gets a file of its own. A sanitizer build
# of the library takes the program built with the same sanitizer.
set -eu
sim=$1 libdir=$2 include=$3 example=$4 sanitize=${5:-}
. "$(dirname "$0")/../scripts/emulator.sh"
. "$(dirname "$0")/support/same_name_volume.sh"
work=$(mktemp -d /tmp/vkt-example-XXXXXX)
emulator_at_exit 'rm -rf "$work"'
case $sanitize in
  address) flags=-fsanitize=address,undefined ;;
  thread) flags=-fsanitize=thread ;;
  *) flags= ;;
esac
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $flags "$example" -I"$include" -L"$libdir" -lVKT_API -Wl,-rpath,"$libdir" \
  -o "$work/example"
export EZUSB_DEVICE_DIR="$work/dev" VKT_DEVICES=socket
for slot in 0 1; do
  "$sim" --recording $((300000 + slot * 70001)) --recording 5000 --write-image "$work/volume$slot.img" >/dev/null
  emulator_start "$sim" --dir "$work/dev" --slot $slot --image "$work/volume$slot.img" --cow
done
mkdir "$work/expected"
same_name_volume "$sim" "$work/volume2.img" "$work/expected"
emulator_start "$sim" --dir "$work/dev" --slot 2 --image "$work/volume2.img" --cow
mkdir "$work/out"
(cd "$work/out" && "$work/example") 2>"$work/example.err" | tee "$work/example.out"
[ "$(grep -c ': done, ' "$work/example.out")" = 8 ] || { echo "FAIL: not 8 downloads done"; exit 1; }
for slot in 0 1; do
  for name in RC000010.VKT RC000020.VKT; do
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/volume$slot.img@@1M" "::$name" "$work/mcopy"
    cmp "$work/out/Ezusb-${slot}_$name" "$work/mcopy" || { echo "FAIL: Ezusb-${slot}_$name differs"; exit 1; }
  done
done
for pair in RC00001_.VKT=1 RC00001_-2.VKT=2 RC000030.VKT=3 RC000030-2.VKT=4; do
  cmp "$work/out/Ezusb-2_${pair%=*}" "$work/expected/${pair#*=}.bin" ||
    { echo "FAIL: Ezusb-2_${pair%=*} is not recording ${pair#*=}"; exit 1; }
done
[ "$(ls -A "$work/out" | wc -l)" = 8 ] || { echo "FAIL: not 8 files: $(ls -A "$work/out")"; exit 1; }
grep -qx "Ezusb-2: recording 4 is stored as RC000030.VKT, as an earlier one is: into Ezusb-2_RC000030-2.VKT" \
  "$work/example.err" || { cat "$work/example.err"; echo "FAIL: the numbered name is not said"; exit 1; }
echo "example: 8 recordings of 3 loggers downloaded, byte-exact, each into a file of its own"
