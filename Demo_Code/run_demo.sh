#!/bin/sh
# Opens LoggerDemo against the emulated logger (needs a display), or with
# --render DIR writes dialog 102, after Auslesen, GetInfo and GetDir, and the
# About box as PNG files into DIR on the offscreen platform.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target LoggerDemo vkt-logger-sim >/dev/null

work=$(mktemp -d)
export EZUSB_DEVICE_DIR="$work/dev"
mkfifo "$work/ready"
build/emulator/vkt-logger-sim --erase-time 2000 >"$work/ready" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -rf "$work"' EXIT
read -r line <"$work/ready"
echo "$line"

if [ "${1:-}" = "--render" ]; then
  out=$(cd "${2:-docs}" && pwd)
  cd "$work"
  QT_QPA_PLATFORM=offscreen "$OLDPWD/build/Demo_Code/LoggerDemo" --render "$out" 1022 1012 1014
else
  cd "$work"
  "$OLDPWD/build/Demo_Code/LoggerDemo"
fi
