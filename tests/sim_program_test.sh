#!/bin/sh
# vkt-logger-sim serves Ezusb-N until it is told to stop, and removes its
# socket when it ends; the command-line tool sees the logger come and go.
set -eu
sim=$1
vkt=$2
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/out"
"$sim" --dir "$dir/dev" --slot 1 >"$dir/out" &
pid=$!
read -r line <"$dir/out"
echo "$line"
case $line in *ready*) ;; *) echo "no ready line"; exit 1;; esac
[ -S "$dir/dev/Ezusb-1" ] || { echo "no socket"; exit 1; }
EZUSB_DEVICE_DIR="$dir/dev" "$vkt" plugged
kill -TERM $pid
wait $pid
[ ! -e "$dir/dev/Ezusb-1" ] || { echo "socket left behind"; exit 1; }
if EZUSB_DEVICE_DIR="$dir/dev" "$vkt" plugged; then echo "logger still seen"; exit 1; fi
echo ok
