#!/bin/sh
# vkt-logger-sim's volume options: a generated volume with given recordings,
# written out as an image, served again from that image; vkt list shows the
# same recordings both times.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'

serve() { emulator_start "$sim" --dir "$dir/dev" "$@"; }
stop() { emulator_stop; }

options="--cluster-sectors 1 --recording 3K --recording 5000:cont:2K --recording 0"
serve $options
EZUSB_DEVICE_DIR="$dir/dev" "$vkt" list >"$dir/generated"
stop
cat "$dir/generated"
grep -q '^recordings: 3$' "$dir/generated" || { echo "wrong count"; exit 1; }
grep -Eq '^ +1  RC000010\.VKT +11\.09\.2009  15:30:10  3072$' "$dir/generated" || { echo "row 1 wrong"; exit 1; }
grep -Eq '^ +2  RC000020\.VKT +11\.09\.2009  15:31:10  5000$' "$dir/generated" || { echo "row 2 wrong"; exit 1; }
grep -Eq '^ +3  RC000030\.VKT +11\.09\.2009  15:32:10  0$' "$dir/generated" || { echo "row 3 wrong"; exit 1; }

"$sim" $options --write-image "$dir/unit.img"
serve --image "$dir/unit.img" --cow
EZUSB_DEVICE_DIR="$dir/dev" "$vkt" list >"$dir/served"
stop
cmp "$dir/generated" "$dir/served" || { echo "the image lists differently"; exit 1; }

# Layouts that cannot be made and options that do not go together.
for bad in "--recording 4294901760" "--recording 5000:cont:1000" "--recording 12X" \
           "--image $dir/unit.img --recording 5" "--cow" "--volume-size 1M"; do
  if "$sim" --dir "$dir/dev" $bad >/dev/null 2>&1; then echo "accepted: $bad"; exit 1; fi
done

# Sizes that are no sizes: exit code 2 and one line that says what is wrong.
while IFS='|' read -r args message; do
  rc=0
  # shellcheck disable=SC2086
  "$sim" --dir "$dir/dev" $args >/dev/null 2>"$dir/err" || rc=$?
  [ "$rc" -eq 2 ] || { echo "$args: exit code $rc"; exit 1; }
  grep -qF -- "$message" "$dir/err" || { echo "$args: '$message' not in: $(cat "$dir/err")"; exit 1; }
  [ "$(wc -l <"$dir/err")" -eq 1 ] || { echo "$args: more than one line: $(cat "$dir/err")"; exit 1; }
done <<'EOF'
--volume-size 3T|--volume-size needs a size: '3T' has an unknown suffix 'T' (K, M or G)
--volume-size 1.5G|--volume-size needs a size: '1.5G' has an unknown suffix '.5G' (K, M or G)
--volume-size 2KB|--volume-size needs a size: '2KB' has an unknown suffix 'KB' (K, M or G)
--volume-size x|--volume-size needs a size: 'x' is no size (bytes, or a number with K, M or G)
--volume-size -5|--volume-size needs a size: '-5' is no size
--volume-size 99999999999999999999|--volume-size needs a size: '99999999999999999999' is too large
--volume-size 20000000000G|--volume-size needs a size: '20000000000G' is too large
--volume-size 100|--volume-size needs at least one sector (512 bytes)
--recording 12X|--recording needs SIZE, SIZE:run or SIZE:cont:PIECE: '12X' has an unknown suffix 'X'
--recording 5:cont:3T|--recording needs SIZE, SIZE:run or SIZE:cont:PIECE: '3T' has an unknown suffix 'T'
--recording 5:runs|--recording needs SIZE, SIZE:run or SIZE:cont:PIECE: 'runs' is no kind of pieces
EOF
echo ok
