#!/bin/sh
# vkt download: ends with 0 once the file holds the recording (byte for byte
# as mtools copies it out of an image of the same volume), and with 1 for a
# recording the logger does not have or when no logger answers; ranges and
# lists of recordings into a folder.
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
volume="--recording 1000000 --recording 56321"
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" $volume
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
cd "$dir"

"$vkt" download 1 one.bin
"$sim" $volume --write-image volume.img >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -n -i volume.img@@1M ::RC000010.VKT one.mcopy
cmp one.bin one.mcopy

rc=0
"$vkt" download 3 three.bin || rc=$?
[ "$rc" -eq 1 ] || { echo "recording 3 gave exit code $rc"; exit 1; }
[ ! -e three.bin ] || { echo "a file for recording 3"; exit 1; }

# Ranges and lists into a folder: exactly the recordings named, each once,
# in the order named, byte for byte as mtools copies them; numbers past the
# last recording are said and give 1, the others still downloaded.
emulator_stop
five="--recording 3000 --recording 56321 --recording 1000 --recording 70000 --recording 5"
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" $five
# shellcheck disable=SC2086
"$sim" $five --write-image five.img >/dev/null
for n in 1 2 3 4 5; do
  MTOOLS_SKIP_CHECK=1 mcopy -n -i five.img@@1M "::RC0000${n}0.VKT" "five.$n"
done
while IFS='|' read -r words order code message; do
  rm -rf out
  rc=0
  # shellcheck disable=SC2086
  "$vkt" download -d out $words >stdout.txt 2>stderr.txt || rc=$?
  [ "$rc" -eq "$code" ] || { echo "download -d out $words: exit code $rc, not $code: $(cat stderr.txt)"; exit 1; }
  [ -z "$message" ] || grep -qxF "vkt: $message" stderr.txt ||
    { echo "download -d out $words: no '$message': $(cat stderr.txt)"; exit 1; }
  got=$(sed -n 's/^downloaded recording \([0-9]*\),.*/\1/p' stdout.txt | tr '\n' ' ')
  [ "$got" = "$order " ] || { echo "download -d out $words: downloaded '$got', not '$order '"; exit 1; }
  for n in $order; do
    cmp "out/RC0000${n}0.VKT" "five.$n" || { echo "download -d out $words: recording $n differs"; exit 1; }
  done
  [ "$(ls out | wc -l)" -eq "$(echo $order | wc -w)" ] || { echo "download -d out $words: $(ls out)"; exit 1; }
done <<'EOF'
1-3|1 2 3|0|
2,4-5|2 4 5|0|
4-5 1|4 5 1|0|
3,1-2,2 2-3|3 1 2|0|
5-5|5|0|
2-9|2 3 4 5|1|there are no recordings 6-9; the logger has 5
7 1|1|1|there is no recording 7; the logger has 5
4,6-8|4|1|there are no recordings 6-8; the logger has 5
EOF

emulator_stop
rc=0
"$vkt" download 1 none.bin || rc=$?
[ "$rc" -eq 1 ] || { echo "no logger gave exit code $rc"; exit 1; }
echo ok
