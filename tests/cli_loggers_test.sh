#!/bin/sh
# vkt with several loggers and recordings: 'vkt devices' (text and JSON)
# with two emulators; --wait for a logger plugged in meanwhile; several
# numbers and --all into -d DIR under the names stored on the logger, each
# file dated with its recording's date and time (local time) and byte for
# byte as mtools copies it out of an image of the same volume; a stored name
# that can be no file's name refused; --no-clobber; --resume after Ctrl-C
# continuing to a byte-exact file, and starting over on a part of other bytes; --device all from two emulators at once,
# each into DIR/NAME/.
# cli_loggers_test.sh SIM VKT
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir" TMPDIR="$dir/tmp"
export TZ=Europe/Berlin  # the files' times are the recordings' in local time
export MTOOLS_SKIP_CHECK=1
mkdir "$dir/tmp"
cd "$dir"

# Two loggers, each volume also written as an image for mcopy's copies
# (ref/0/RC000010.VKT and so on); the second one's link is paced (6 MiB in
# about a second and a half).
first="--recording 1000000 --recording 56321 --recording 300K"
second="--recording 70000 --recording 6M"
# shellcheck disable=SC2086
"$sim" $first --write-image ref0.img >/dev/null
# shellcheck disable=SC2086
"$sim" $second --write-image ref2.img >/dev/null
for slot in 0 2; do
  mkdir -p "ref/$slot"
  mcopy -n -i "ref$slot.img@@1M" "::RC*.VKT" "ref/$slot/"
done
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" $first
logger0=$emulator_pid
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" --slot 2 --link 4e6:125 $second
logger2=$emulator_pid

# same FILE REFERENCE NUMBER: FILE is the recording byte for byte, dated
# with recording NUMBER's time (the emulator's recording n was made at
# 15:3(n-1):10 on 11.09.2009).
same() {
  cmp -s "$1" "$2" || fail "$1 is not $2"
  want=$(date -d "2009-09-11 15:3$(($3 - 1)):10" +%s)
  [ "$(stat -c %Y "$1")" = "$want" ] || fail "$1 is dated $(stat -c %y "$1"), not recording $3's time"
}

# ---- vkt devices ----
"$vkt" devices >devices.txt
printf 'Ezusb-0              socket\nEzusb-2              socket\n' | cmp -s - devices.txt ||
  fail "devices: $(cat devices.txt)"
"$vkt" devices --json >devices.json
python3 - devices.json <<'EOF'
import json, sys
assert json.load(open(sys.argv[1])) == [{"name": "Ezusb-0", "kind": "socket"},
                                        {"name": "Ezusb-2", "kind": "socket"}], open(sys.argv[1]).read()
EOF

# ---- --wait: a logger plugged in meanwhile is taken; none, said ----
"$vkt" --wait 30 --device Ezusb-1 count >wait.out 2>wait.err &
waiting=$!
emulator_start "$sim" --dir "$dir/dev" --slot 1 --recording 1000
rc=0
wait $waiting || rc=$?
emulator_stop
[ "$rc" -eq 0 ] && [ "$(cat wait.out)" = 1 ] || fail "--wait: exit code $rc, $(cat wait.out wait.err)"
rc=0
"$vkt" --wait 0.3 --device Ezusb-1 count >wait.out 2>wait.err || rc=$?
[ "$rc" -eq 1 ] && [ "$(cat wait.err)" = "vkt: no logger Ezusb-1 plugged in (waited 0.3 s)" ] ||
  fail "--wait 0.3: exit code $rc, $(cat wait.out wait.err)"

# ---- into a folder: the numbers given, or --all, from either logger ----
# ARGS|FOLDER|SLOT|NUMBERS the folder then holds
while IFS='|' read -r args folder slot numbers; do
  # shellcheck disable=SC2086
  "$vkt" $args -d "$folder" >out.txt 2>err.txt || fail "$args: $(cat err.txt)"
  files=""
  for n in $numbers; do
    name=RC0000${n}0.VKT
    files="$files $name"
    same "$folder/$name" "ref/$slot/$name" "$n"
    grep -qx "downloaded recording $n, $(stat -c %s "ref/$slot/$name") bytes, into $folder/$name" out.txt ||
      fail "$args: $(cat out.txt)"
  done
  [ "$(ls -A "$folder" | tr '\n' ' ')" = "$(echo $files | tr ' ' '\n' | sort | tr '\n' ' ')" ] ||
    fail "$args: $folder holds $(ls -A "$folder")"
  [ "$(wc -l <out.txt)" -eq "$(echo $numbers | wc -w)" ] || fail "$args: $(cat out.txt)"
done <<'EOF'
download 3 1|some|0|3 1
download --all|all0|0|1 2 3
--device Ezusb-2 download --all|all2|2|1 2
EOF

# A number the logger does not have: said, the others downloaded, exit 1.
rc=0
"$vkt" download -d more 2 7 >out.txt 2>err.txt || rc=$?
[ "$rc" -eq 1 ] || fail "download -d more 2 7: exit code $rc"
grep -qx "vkt: there is no recording 7; the logger has 3" err.txt || fail "no recording 7: $(cat err.txt)"
same more/RC000020.VKT ref/0/RC000020.VKT 2

# --no-clobber: existing files stay and are named on stderr, a missing one
# comes; without it an existing file is replaced by the whole recording.
echo mine >all0/RC000020.VKT
rm all0/RC000010.VKT
"$vkt" download -d all0 --all --no-clobber >out.txt 2>err.txt || fail "--no-clobber: $(cat err.txt)"
for n in 2 3; do
  grep -qx "vkt: all0/RC0000${n}0.VKT exists; recording $n is skipped (--no-clobber)" err.txt ||
    fail "--no-clobber, $n: $(cat err.txt)"
done
[ "$(cat all0/RC000020.VKT)" = mine ] || fail "--no-clobber replaced all0/RC000020.VKT"
same all0/RC000010.VKT ref/0/RC000010.VKT 1
[ "$(wc -l <out.txt)" -eq 1 ] || fail "--no-clobber: $(cat out.txt)"
"$vkt" -q download -d all0 2 >/dev/null || fail "download -d all0 2"
same all0/RC000020.VKT ref/0/RC000020.VKT 2

# A stored name with a separator is no file's name: that recording is
# refused (exit 1), the others downloaded.
cp ref0.img slash.img
python3 - slash.img <<'EOF'
import sys
with open(sys.argv[1], "r+b") as f:
    image = f.read()
    f.seek(image.index(b"RC000020VKT"))
    f.write(b"RC0/0020VKT")
EOF
emulator_start "$sim" --dir "$dir/dev" --slot 1 --image slash.img
rc=0
"$vkt" --device Ezusb-1 download -d slash --all >out.txt 2>err.txt || rc=$?
emulator_stop
[ "$rc" -eq 1 ] || fail "a name with a slash: exit code $rc"
grep -qx "vkt: recording 2 is stored as 'RC0/0020.VKT', which can be no file's name; it is not downloaded" err.txt ||
  fail "a name with a slash: $(cat err.txt)"
[ "$(ls -A slash | tr '\n' ' ')" = "RC000010.VKT RC000030.VKT " ] || fail "slash holds $(ls -A slash)"

# ---- --resume: Ctrl-C keeps the part, the next run continues it ----
echo "the user's own" >big.bin
rm -f progress.txt
mkfifo progress.txt
"$vkt" --device Ezusb-2 download --resume 2 big.bin 2>progress.txt >/dev/null &
dl=$!
exec 3<progress.txt
read -r _ <&3
kill -INT $dl
cat <&3 >err.txt
exec 3<&-
rc=0
wait $dl || rc=$?
[ "$rc" -eq 130 ] || fail "--resume, SIGINT: exit code $rc: $(cat err.txt)"
part=$(ls -A | grep '^\.big\.bin\.vkt-partial-[0-9a-f]\{8\}$' || true)
[ -n "$part" ] || fail "--resume, SIGINT: no part kept: $(ls -A)"
size=$(sed -n "s/^vkt: download cancelled after \([0-9]*\) of 6291456 bytes; big.bin is left as it was; the part copied is kept in $part for --resume$/\1/p" err.txt)
[ -n "$size" ] || fail "--resume, SIGINT: $(cat err.txt)"
[ "$size" -gt 0 ] && [ "$size" -lt 6291456 ] && [ "$(stat -c %s "$part")" = "$size" ] ||
  fail "--resume, SIGINT: $size bytes said, $(stat -c %s "$part") kept"
[ "$(cat big.bin)" = "the user's own" ] || fail "--resume, SIGINT: big.bin changed"
"$vkt" --device Ezusb-2 download --resume 2 big.bin >out.txt 2>err.txt || fail "--resume: $(cat err.txt)"
grep -qx "vkt: resuming recording 2 at $size of 6291456 bytes from $part" err.txt || fail "--resume: $(cat err.txt)"
grep -qx "downloaded recording 2, 6291456 bytes, into big.bin" out.txt || fail "--resume: $(cat out.txt)"
cmp -s big.bin ref/2/RC000020.VKT || fail "the resumed big.bin is not recording 2"
[ -z "$(ls -A | grep '\.vkt-')" ] || fail "--resume: a part is left: $(ls -A)"

# ---- --resume: a part whose bytes are another recording's starts over ----
# (another logger's recording of the same name, size, date and time: the
# same part name), said on stderr even with --quiet.
cat ref/0/RC000010.VKT ref/0/RC000030.VKT >"$part"
"$vkt" -q --device Ezusb-2 download --resume 2 big.bin >out.txt 2>err.txt || fail "--resume, other bytes: $(cat err.txt)"
grep -qx "vkt: the part $part did not match recording 2 (its bytes are another recording's); downloaded from the start" \
  err.txt || fail "--resume, other bytes: $(cat err.txt)"
cmp -s big.bin ref/2/RC000020.VKT || fail "--resume, other bytes: big.bin is not recording 2"
[ -z "$(ls -A | grep '\.vkt-')" ] || fail "--resume, other bytes: a part is left: $(ls -A)"

# ---- --device all: both loggers at once, each into DIR/NAME/ ----
# Both paced and with the same recordings: while the download runs, both
# folders hold a part at once.
emulator_stop "$logger0"
emulator_stop "$logger2"
for slot in 0 2; do
  # shellcheck disable=SC2086
  emulator_start "$sim" --dir "$dir/dev" --slot $slot --link 4e6:125 $second
done
"$vkt" --device all download -d every --all >every.out 2>every.err &
dl=$!
both=no
while kill -0 $dl 2>/dev/null; do
  if ls -A every/Ezusb-0 2>/dev/null | grep -q '\.vkt-' && ls -A every/Ezusb-2 2>/dev/null | grep -q '\.vkt-'; then
    both=yes
  fi
  sleep 0.05
done
rc=0
wait $dl || rc=$?
[ "$rc" -eq 0 ] || fail "--device all: exit code $rc: $(cat every.err)"
[ "$both" = yes ] || fail "--device all: the two loggers were never downloaded from at once"
for slot in 0 2; do
  for n in 1 2; do
    name=RC0000${n}0.VKT
    same "every/Ezusb-$slot/$name" "ref/2/$name" $n
    grep -qx "downloaded recording $n, $(stat -c %s "ref/2/$name") bytes, into every/Ezusb-$slot/$name" every.out ||
      fail "--device all: $(cat every.out)"
  done
done
[ "$(wc -l <every.out)" -eq 4 ] || fail "--device all: $(cat every.out)"
grep -Eq "^100 %  12722912 of 12722912 bytes, 2 loggers$" every.err || fail "--device all: $(cat every.err)"
echo ok
