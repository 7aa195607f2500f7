#!/bin/sh
# wine_probe.sh WINE DIR: whether Wine runs the programs of the Windows build
# in DIR here. It does when DIR/bin/vkt.exe version prints the library's
# version line. The exit code alone says nothing: a 64-bit Wine without its
# 32-bit part exits 0 for a 32-bit program without running it.
# Exit code 0 when Wine runs it; 1 otherwise, with the reason on stdout.
set -u
wine=$1
dir=$2
log=$(mktemp)
trap 'rm -f "$log" "$log.err"' EXIT
(cd "$dir" && timeout 60 "$wine" bin/vkt.exe version) >"$log" 2>"$log.err" </dev/null
code=$?
if head -n 1 "$log" | tr -d '\r' | grep -q '^VKT_API [0-9][0-9.]* of '; then
  exit 0
fi
case $code in
  124) why="no answer within 60 s" ;;
  *) why="exit code $code" ;;
esac
if [ -s "$log" ]; then
  out=$(head -c 200 "$log" | tr '\r\n' '  ')
  why="$why, printed '$out' instead of its version line"
else
  why="$why, printed nothing instead of its version line"
fi
[ ! -s "$log.err" ] || why="$why; stderr: $(head -c 300 "$log.err" | tr '\r\n' '  ')"
echo "bin/vkt.exe version under Wine: $why"
exit 1
