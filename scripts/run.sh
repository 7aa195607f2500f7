#!/bin/sh
# The main job for now: starts the logger emulator with its default volume and
# drives it through the library with the command-line tool, lists the
# recordings also as JSON, downloads recording 2 and shows that the download
# is byte-exact, then shows the progress bar on the 5 GiB recording 4 and
# cancels that download after 3 s as Ctrl-C would. Installs and builds only
# what that needs (no tests, no GUIs), in a folder of its own, build-run/,
# so that the README's install into build/ starts from CMake's defaults.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh run
sh scripts/build.sh build-run -DBUILD_TESTING=OFF -DVKT_BUILD_GUI=OFF -- VKT_API vkt-logger-sim vkt
. scripts/emulator.sh

work=$(mktemp -d)
emulator_at_exit 'rm -rf "$work"'
export EZUSB_DEVICE_DIR="$work/dev"
emulator_start build-run/emulator/vkt-logger-sim
echo "$emulator_line"

vkt=$(pwd)/build-run/cli/vkt
simulator=$(pwd)/build-run/emulator/vkt-logger-sim
cd "$work"
set -x
"$vkt" --log version
"$vkt" --log plugged
"$vkt" --log list
"$vkt" --log list --json
"$vkt" --log count
"$vkt" --log start
"$vkt" --log status
# Every program shares the logger's record state: the stop is refused (exit
# code 1) for the 20 s that the recording waits for its record.
"$vkt" --log stop || echo "exit code $?"
"$vkt" --log download 2 recording2.bin
rc=0
timeout --preserve-status -s INT 3 "$vkt" download 4 recording4.bin || rc=$?
echo "exit code $rc"
rm -f recording4.bin
set +x

# Recording 2 as mtools reads it from a volume image. A recording's bytes
# depend on its number and offset only, so an image of a volume holding just
# the first two recordings of the default volume has the same recording 2,
# and is quick to write.
"$simulator" --recording 1000000 --recording 56321 --write-image volume.img >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -n -i volume.img@@1M ::RC000020.VKT recording2.mcopy
if cmp recording2.bin recording2.mcopy; then
  echo "recording 2: $(wc -c <recording2.bin) bytes downloaded, byte-exact with mcopy's copy from the volume image"
else
  echo "recording 2: the download differs from mcopy's copy" >&2
  exit 1
fi
echo "--- VKT_API.log ---"
cat VKT_API.log
