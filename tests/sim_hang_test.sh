#!/bin/sh
# vkt-logger-sim's fault options: good ones serve, bad ones end with exit
# code 2 and one line that says what is wrong. Through the socket, a logger
# hung for a time answers late and the command succeeds; one hung until a
# reset keeps vkt waiting (it has no limit of its own: timeout ends it), and
# the next vkt, whose open resets the pipe, is served.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"

while IFS='|' read -r args message; do
  rc=0
  # shellcheck disable=SC2086
  "$sim" --dir "$dir/dev" $args >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" -eq 2 ] || { echo "$args: exit code $rc"; exit 1; }
  grep -qF -- "$message" "$dir/err" || { echo "$args: '$message' not in: $(cat "$dir/err")"; exit 1; }
  [ "$(wc -l <"$dir/err")" -eq 1 ] || { echo "$args: more than one line: $(cat "$dir/err")"; exit 1; }
done <<'EOF'
--hang-at-transfer 0|--hang-at-transfer needs N, N:cbw, N:data or N:csw with N from 1
--hang-at-transfer -1|--hang-at-transfer needs N, N:cbw, N:data or N:csw with N from 1
--hang-at-transfer 3:status|--hang-at-transfer needs N, N:cbw, N:data or N:csw with N from 1
--hang-at-transfer :csw|--hang-at-transfer needs N, N:cbw, N:data or N:csw with N from 1
--hang-at-transfer 99999999999999999999|--hang-at-transfer needs N, N:cbw, N:data or N:csw with N from 1
--hang-after-bytes 12X|--hang-after-bytes needs a size: '12X' has an unknown suffix 'X'
--hang-after-bytes x|--hang-after-bytes needs a size: 'x' is no size
--hang-at-transfer 1 --hang-for 0|--hang-for needs seconds above 0 and at most 3600
--hang-at-transfer 1 --hang-for 3601|--hang-for needs seconds above 0 and at most 3600
--hang-at-transfer 1 --hang-for 1s|--hang-for needs seconds above 0 and at most 3600
--hang-at-transfer 1 --hang-for nan|--hang-for needs seconds above 0 and at most 3600
--hang-at-transfer 1 --hang-for 1 --hang-until-reset|--hang-for and --hang-until-reset exclude each other
--hang-at-transfer 1 --hang-after-bytes 5|--hang-at-transfer and --hang-after-bytes exclude each other
--hang-until-reset|--hang-for and --hang-until-reset go with --hang-at-transfer or --hang-after-bytes
--hang-for 2|--hang-for and --hang-until-reset go with --hang-at-transfer or --hang-after-bytes
--phase-error-at 0|--phase-error-at needs a number from 1
--phase-error-at 2:csw|--phase-error-at needs a number from 1
EOF

# Good ones: the emulator serves.
while read -r args; do
  # shellcheck disable=SC2086
  emulator_start "$sim" --dir "$dir/dev" $args
  emulator_stop
done <<'EOF'
--hang-at-transfer 5
--hang-at-transfer 2:cbw --hang-for 0.5
--hang-at-transfer 1:data --hang-until-reset
--hang-after-bytes 4K --hang-until-reset
--hang-after-bytes 0 --hang-for 3600
--phase-error-at 3
EOF

now() { date +%s%N; }

# For a time: the first status wrapper comes a second late, and the count is right.
emulator_start "$sim" --dir "$dir/dev" --hang-at-transfer 1:csw --hang-for 1
start=$(now)
count=$(timeout -k 5 60 "$vkt" count)
took=$(( ($(now) - start) / 1000000 ))
emulator_stop
echo "count after a hang of 1 s: $count ($took ms)"
[ "$count" = 4 ] || { echo "wrong count"; exit 1; }
[ "$took" -ge 1000 ] || { echo "answered before the hang's end"; exit 1; }

# Until a reset: vkt still waits when timeout ends it; the next vkt resets the pipe when
# it opens the device and is served.
emulator_start "$sim" --dir "$dir/dev" --hang-at-transfer 1:data --hang-until-reset
rc=0
timeout -k 5 3 "$vkt" count >"$dir/out" 2>&1 || rc=$?
[ $rc = 124 ] || [ $rc = 137 ] || { echo "vkt did not wait for the hung logger: exit $rc"; cat "$dir/out"; exit 1; }
count=$(timeout -k 5 60 "$vkt" count)
emulator_stop
[ "$count" = 4 ] || { echo "wrong count after the reset: $count"; exit 1; }
echo ok
