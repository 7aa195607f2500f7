#!/bin/sh
# vkt-logger-sim serves Ezusb-N until it is told to stop, and removes its
# socket when it ends; the command-line tool sees the logger come and go,
# and starts a recording that the logger's status then reports. It tells its
# version, answers an unknown argument with its synopsis alone, and tells
# the link's figures only when it models a link.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
emulator_start "$sim" --dir "$dir/dev" --slot 1 --usb-address 0x34
echo "$emulator_line"
[ -S "$dir/dev/Ezusb-1" ] || { echo "no socket"; exit 1; }
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"  # named mutexes of the start watcher: ours alone
"$vkt" plugged
"$vkt" start
status=$(cd "$dir" && "$vkt" --log status)
echo "$status"
case $status in *"record number 1"*) ;; *) echo "no recording reported"; exit 1;; esac
grep -q "Status vktl Ezusb-1: USB address 0x34: " "$dir/VKT_API.log" || { echo "address not reported"; exit 1; }
emulator_stop
[ ! -e "$dir/dev/Ezusb-1" ] || { echo "socket left behind"; exit 1; }
if grep -q "link: " "$emulator_output"; then echo "link figures without a link"; exit 1; fi
[ "$("$sim" --version)" = "vkt-logger-sim $3" ] || { echo "no version: $("$sim" --version)"; exit 1; }
rc=0
"$sim" --no-such-option 2>"$dir/unknown" || rc=$?
[ $rc = 2 ] && [ "$(wc -l <"$dir/unknown")" -le 5 ] && grep -q "^usage: vkt-logger-sim" "$dir/unknown" ||
  { echo "unknown argument: exit $rc"; cat "$dir/unknown"; exit 1; }
if "$vkt" plugged; then echo "logger still seen"; exit 1; fi
if "$vkt" status; then echo "status without a logger"; exit 1; fi
echo ok
