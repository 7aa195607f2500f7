#!/bin/sh
# Ctrl-C (SIGINT) and SIGTERM during vkt download: the download is cancelled
# through the library, vkt waits for the worker, says how many bytes the file
# holds (the file's real size, whole chunks of 56,320 bytes) and exits 130.
# The emulator's link is paced as USB 2.0 carries it, so the 1 GiB download
# takes about half a minute and is still running when the signal arrives
# right after the first progress line.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
total=1073741824
emulator_start "$sim" --dir "$dir/dev" --link usb2 --recording 1G
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
cd "$dir"

for signal in INT TERM; do
  rm -f big.bin progress.txt
  mkfifo progress.txt
  "$vkt" download 1 big.bin >progress.txt 2>stderr.txt &
  dl=$!
  exec 3<progress.txt
  read -r first <&3
  kill -$signal $dl
  cat <&3 >rest.txt
  exec 3<&-
  rc=0
  wait $dl || rc=$?
  echo "SIG$signal: $first / $(cat stderr.txt)"
  [ "$rc" -eq 130 ] || fail "SIG$signal: exit code $rc"
  # The plain progress form: percentage, bytes copied, total.
  echo "$first" | grep -Eq "^ *[0-9]+ %  [0-9]+ of $total bytes$" || fail "progress line '$first'"
  size=$(wc -c <big.bin)
  grep -qxF "vkt: download cancelled; big.bin holds $size of $total bytes" stderr.txt ||
    fail "SIG$signal: the report does not give the file's $size bytes: $(cat stderr.txt)"
  [ "$size" -gt 0 ] && [ "$size" -lt "$total" ] && [ $((size % 56320)) -eq 0 ] ||
    fail "SIG$signal: $size bytes are not whole chunks of a part of the recording"
  ! grep -q downloaded rest.txt || fail "SIG$signal: reported as downloaded"
  # The worker's end was seen, not waited out: nothing else on stderr.
  [ "$(wc -l <stderr.txt)" -eq 2 ] || fail "SIG$signal: $(cat stderr.txt)"
done
echo ok
