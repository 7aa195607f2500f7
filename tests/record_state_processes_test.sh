#!/bin/sh
# The record state of one logger across programs: a start sent by one vkt is
# what the next vkt reports (3, Waiting for Record, within its 20 s), a stop
# or start that the state refuses says why, prints no "sent" and exits 1,
# and a damaged state file reads as a logger nobody has started (the stop
# then goes out). Each step is another process; nothing here waits for the
# 20 s to pass.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
emulator_start "$sim" --dir "$dir/dev"
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
cd "$dir"

# run CODE ARGS...: the exit code; the streams in out.txt and err.txt.
run() {
  want=$1
  shift
  rc=0
  "$vkt" "$@" >out.txt 2>err.txt || rc=$?
  [ "$rc" -eq "$want" ] || fail "vkt $*: exit code $rc, not $want; $(cat out.txt err.txt)"
}
has() { grep -qF -- "$2" "$1" || fail "'$2' not in $1: $(cat "$1")"; }
empty() { [ ! -s "$1" ] || fail "$1 not empty: $(cat "$1")"; }

run 0 status
has out.txt "record state  0 (Stopped)"

run 0 start
has out.txt "start sent"
run 0 status
has out.txt "record state  3 (Waiting for Record)"
run 0 status --json
has out.txt '"record_state": 3, "record_state_name": "Waiting for Record"'

for command in stop start; do
  run 1 $command
  empty out.txt
  has err.txt "vkt: $command refused: a recording started "
  has err.txt " s ago is waiting for record (20 s)"
  [ "$(wc -l <err.txt)" -eq 1 ] || fail "$command refused: not one line: $(cat err.txt)"
done

# One small file per logger in the user's runtime folder, for this user alone.
set -- "$dir"/vkt-locks/record-state-Ezusb-0-*
[ $# -eq 1 ] && [ -f "$1" ] || fail "no single state file for Ezusb-0: $*"
state=$1
[ "$(stat -c %a "$state")" = 600 ] || fail "state file mode $(stat -c %a "$state")"
cp "$state" good.state

# Damaged: cut short, emptied, one byte changed, or no regular file.
for damage in short empty byte folder; do
  cp good.state "$state"
  case $damage in
    short) head -c 20 good.state >"$state" ;;
    empty) : >"$state" ;;
    byte) printf '\377' | dd of="$state" bs=1 seek=16 conv=notrunc 2>/dev/null ;;
    folder) rm "$state" && mkdir "$state" ;;
  esac
  run 0 status
  has out.txt "record state  0 (Stopped)"
  [ "$damage" = folder ] && rmdir "$state"
done
# As on a logger nobody started, the stop is permitted, and sent.
cp good.state "$state"
printf '\377' | dd of="$state" bs=1 seek=16 conv=notrunc 2>/dev/null
run 0 stop
has out.txt "stop sent"
empty err.txt
echo ok
