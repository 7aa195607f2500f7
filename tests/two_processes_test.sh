#!/bin/sh
# Several programs on one logger: while one downloads a recording, another
# lists the recordings over and over; four status queries at once, and more
# beside a monitor that asks the status all along. The logger takes one
# command at a time (a question from its frame through the wait to the read
# of its reply), so the library orders the commands of every process on the
# device object: the download arrives whole, every listing succeeds and
# every question gets its own answer.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
emulator_start "$sim" --dir "$dir/dev" --recording 96M --recording 56321
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
cd "$dir"

"$vkt" download 1 alone.bin >/dev/null

"$vkt" download 1 shared.bin >download.out 2>&1 &
download=$!
lists=0
failures=0
while kill -0 $download 2>/dev/null; do
  if "$vkt" list >/dev/null 2>&1; then lists=$((lists + 1)); else failures=$((failures + 1)); fi
done
rc=0
wait $download || rc=$?
echo "listings during the download: $lists, failed: $failures"
[ "$rc" -eq 0 ] || { echo "the download failed ($rc):"; cat download.out; exit 1; }
cmp alone.bin shared.bin
[ "$failures" -eq 0 ] || { echo "$failures listings failed"; exit 1; }
[ "$lists" -gt 0 ] || { echo "no listing ran during the download"; exit 1; }

# status_at_once N: N status queries at once; each must answer.
status_at_once() {
  pids=""
  for n in $(seq "$1"); do
    "$vkt" status >"status$n.out" 2>&1 &
    pids="$pids $!"
  done
  n=0
  for pid in $pids; do
    n=$((n + 1))
    wait "$pid" || { echo "status query $n of $1 at once failed:"; cat "status$n.out"; exit 1; }
    grep -q '^record state  0 (Stopped)$' "status$n.out" || { echo "status $n:"; cat "status$n.out"; exit 1; }
  done
}
status_at_once 4

"$vkt" monitor </dev/null >monitor.out 2>monitor.err &
monitor=$!
emulator_at_exit 'kill "$monitor" 2>/dev/null || true'
i=0
until grep -q 'record state' monitor.out; do
  i=$((i + 1))
  [ $i -lt 600 ] || { echo "the monitor shows no status:"; cat monitor.out; exit 1; }
  sleep 0.05
done
status_at_once 2
"$vkt" status >/dev/null
# The monitor's own questions after ours.
sleep 3
kill "$monitor"
wait "$monitor" || true
if grep -q "did not answer the status query" monitor.out; then
  echo "the monitor's questions failed beside the status queries:"
  cat monitor.out
  exit 1
fi
echo ok
