#!/bin/sh
# vktl_example_test.sh SIM LIBRARY_DIR INCLUDE_DIR EXAMPLE [SANITIZER]: the handle API's
# example program, compiled as a user would against the library, downloads
# every recording of two emulated loggers, each byte-exact against mcopy's
# copy from the logger's volume image. A sanitizer build of the library
# takes the program built with the same sanitizer.
set -eu
sim=$1 libdir=$2 include=$3 example=$4 sanitize=${5:-}
. "$(dirname "$0")/../scripts/emulator.sh"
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
mkdir "$work/out"
(cd "$work/out" && "$work/example") | tee "$work/example.out"
[ "$(grep -c ': done, ' "$work/example.out")" = 4 ] || { echo "FAIL: not 4 downloads done"; exit 1; }
for slot in 0 1; do
  for name in RC000010.VKT RC000020.VKT; do
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/volume$slot.img@@1M" "::$name" "$work/mcopy"
    cmp "$work/out/Ezusb-${slot}_$name" "$work/mcopy" || { echo "FAIL: Ezusb-${slot}_$name differs"; exit 1; }
  done
done
echo "example: 4 recordings of 2 loggers downloaded, byte-exact"
