#!/bin/sh
# run_gui.sh WINE DRIVER MODE DIR SHOTDIR: runs the GUI driver in a Wine
# virtual desktop (Wine draws the windows' frames and captions there, as
# Windows does) on the X display $DISPLAY, and passes when its report ends
# with "result: ok".
set -eu
wine=$1 driver=$2 mode=$3 dir=$4 shots=$5
if [ -z "${DISPLAY:-}" ]; then
  echo "no X display (DISPLAY); scripts/windows.sh starts Xvfb for these checks"
  exit 1
fi
report="$dir/report-$mode.txt"
rm -f "$report"
winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
timeout 150 "$wine" explorer /desktop=vkt-gui,1024x768 "$(winpath "$driver")" "$mode" "$(winpath "$dir")" \
  "$(winpath "$report")" "$(winpath "$shots")" >/dev/null 2>&1 || true
[ -f "$report" ] || { echo "the driver wrote no report"; exit 1; }
cat "$report"
tail -n 1 "$report" | grep -q '^result: ok'
