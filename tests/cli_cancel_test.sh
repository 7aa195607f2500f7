#!/bin/sh
# Ctrl-C (SIGINT), SIGTERM and SIGHUP during vkt download: the download is
# cancelled through the library, vkt waits for the worker, says how many
# bytes were copied (whole chunks of 56,320 bytes), leaves the FILE that was
# there as it was, removes the part and exits with 128 + the signal (130,
# 143, 129). Into "-" (standard output) nothing is written and the part in
# the temporary folder is removed. With the logger stopped (SIGSTOP on the
# emulator) it says that the logger stopped answering and ends within
# seconds all the same. Two runs into one FILE each judge the file they wrote.
# The emulator's link is paced as USB 2.0 carries it, so the 1 GiB download
# takes about half a minute and is still running when the signal arrives
# right after the first progress line (on stderr).
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
total=1073741824
emulator_start "$sim" --dir "$dir/dev" --link usb2 --recording 1G --recording 16M --recording 300K
pid=$emulator_pid
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir" TMPDIR="$dir/tmp"
mkdir "$dir/tmp"
cd "$dir"

for case in "INT 130 big.bin" "TERM 143 big.bin" "HUP 129 big.bin" "TERM 143 -"; do
  read -r signal code file <<EOF
$case
EOF
  rm -f progress.txt
  echo "the user's own" >big.bin
  mkfifo progress.txt
  "$vkt" download 1 "$file" 2>progress.txt >stdout.txt &
  dl=$!
  exec 3<progress.txt
  read -r first <&3
  kill -$signal $dl
  cat <&3 >stderr.txt
  exec 3<&-
  rc=0
  wait $dl || rc=$?
  echo "SIG$signal into $file: $first / $(cat stderr.txt)"
  [ "$rc" -eq "$code" ] || fail "SIG$signal: exit code $rc, not $code"
  # The plain progress form: percentage, bytes copied, total.
  echo "$first" | grep -Eq "^ *[0-9]+ %  [0-9]+ of $total bytes$" || fail "progress line '$first'"
  untouched="big.bin is left as it was"
  [ "$file" = big.bin ] || untouched="nothing was written to the output"
  size=$(sed -n 's/^vkt: download cancelled after \([0-9]*\) of '$total' bytes; '"$untouched"'; the part copied was discarded$/\1/p' stderr.txt)
  [ -n "$size" ] || fail "SIG$signal: no report of the bytes copied: $(cat stderr.txt)"
  [ "$size" -gt 0 ] && [ "$size" -lt "$total" ] && [ $((size % 56320)) -eq 0 ] ||
    fail "SIG$signal: $size bytes are not whole chunks of a part of the recording"
  [ "$(cat big.bin)" = "the user's own" ] || fail "SIG$signal: big.bin changed"
  [ -z "$(ls -A | grep '\.vkt-')" ] || fail "SIG$signal: a part file is left: $(ls -A)"
  [ -z "$(ls -A tmp)" ] || fail "SIG$signal: left in the temporary folder: $(ls -A tmp)"
  [ ! -s stdout.txt ] || fail "SIG$signal: $(head -c 200 stdout.txt)"
  # The worker's end was seen, not waited out: nothing else on stderr but
  # the progress lines before the signal.
  grep -v '^ *[0-9]* %  ' stderr.txt >notes.txt || true
  [ "$(wc -l <notes.txt)" -eq 2 ] || fail "SIG$signal: $(cat stderr.txt)"
done

# The logger stops answering in the middle of the download: Ctrl-C ends vkt
# within seconds, naming the cause; FILE stays as it was.
rm -f progress.txt
echo "the user's own" >big.bin
mkfifo progress.txt
"$vkt" download 1 big.bin 2>progress.txt &
dl=$!
exec 3<progress.txt
read -r first <&3
kill -STOP $pid
sleep 0.3
started=$(date +%s)
kill -INT $dl
cat <&3 >stderr.txt
exec 3<&-
rc=0
wait $dl || rc=$?
took=$(($(date +%s) - started))
kill -CONT $pid
echo "stalled: $(cat stderr.txt) ($took s)"
[ "$rc" -eq 130 ] || fail "stalled: exit code $rc"
[ "$took" -le 25 ] || fail "stalled: vkt took $took s to end"
grep -q "^vkt: the logger stopped answering; the download was abandoned after [0-9]* of $total bytes; big.bin is left as it was; the part copied was discarded$" stderr.txt ||
  fail "stalled: $(cat stderr.txt)"
[ "$(cat big.bin)" = "the user's own" ] || fail "stalled: big.bin changed"
[ -z "$(ls -A | grep '\.vkt-')" ] || fail "stalled: a part file is left: $(ls -A)"

# Two runs into one FILE: the long one (16 MiB) is under way when the short
# one (300 KiB) starts and ends. Each succeeds, and FILE ends as the
# recording of the run that finished last, byte for byte.
rm -f progress.txt same.bin
mkfifo progress.txt
"$vkt" download 2 same.bin 2>progress.txt >long.out &
dl=$!
exec 3<progress.txt
read -r first <&3
"$vkt" download 3 same.bin >short.out 2>short.err || fail "short run: $(cat short.err)"
cat <&3 >long.err
exec 3<&-
rc=0
wait $dl || rc=$?
[ "$rc" -eq 0 ] || fail "long run: exit code $rc: $(cat long.err)"
grep -qx "downloaded recording 2, 16777216 bytes, into same.bin" long.out || fail "long run: $(cat long.out)"
# FILE is whole, as the run that put its file in place last left it: the
# long one as a rule, the short one where a busy machine ended it last.
"$vkt" download 2 two.bin >/dev/null
"$vkt" download 3 three.bin >/dev/null
cmp -s same.bin two.bin || cmp -s same.bin three.bin || fail "same.bin is neither recording 2 nor 3 whole"
[ -z "$(ls -A | grep '\.vkt-')" ] || fail "two runs: a part file is left: $(ls -A)"
echo ok
