#!/bin/sh
# Opens LoggerDemo against the emulated logger (needs a display), or with
# --render DIR writes dialog 102, after Auslesen, GetInfo and GetDir, and the
# About box as PNG files into DIR on the offscreen platform.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh build -DVKT_BUILD_GUI=ON -- LoggerDemo vkt-logger-sim
. scripts/emulator.sh

work=$(mktemp -d)
emulator_at_exit 'rm -rf "$work"'
export EZUSB_DEVICE_DIR="$work/dev"
emulator_start build/emulator/vkt-logger-sim --erase-time 2000
echo "$emulator_line"

if [ "${1:-}" = "--render" ]; then
  out=$(cd "${2:-docs}" && pwd)
  cd "$work"
  QT_QPA_PLATFORM=offscreen "$OLDPWD/build/Demo_Code/LoggerDemo" --render "$out" 1022 1012 1014
else
  cd "$work"
  "$OLDPWD/build/Demo_Code/LoggerDemo"
fi
