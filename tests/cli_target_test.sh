#!/bin/sh
# What vkt download does with FILE, its folder and the recording it copies:
# an existing FILE keeps its permissions, owner and group, a link is written
# through to where it points, a name near the folder's limit still works, a
# folder that refuses new files is named as the cause; another program that
# puts a link in the place of the download's own file during the download
# gets nothing written through it; a recording erased by another program
# during the download is not reported as downloaded; a directory beyond the
# entries the library reads is said, and its last recording read is listed.
# cli_target_test.sh SIM VKT
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir" HOME="$dir/home"
mkdir "$dir/home" "$dir/out"
cd "$dir/out"
volume="--recording 300000 --recording 56321"
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" $volume
"$vkt" -q download 1 reference.bin
parts() { ls -A | grep '\.vkt-' || true; }

# An existing FILE: its permissions, owner and group stay (root may give any).
echo old >private.bin
chmod 0640 private.bin
chown 1234:5678 private.bin
"$vkt" -q download 1 private.bin >/dev/null
cmp -s reference.bin private.bin || fail "private.bin is not the recording"
[ "$(stat -c '%a %u %g' private.bin)" = "640 1234 5678" ] || fail "private.bin: $(stat -c '%a %u %g' private.bin)"

# A link: the file it points to gets the recording, the link stays a link;
# also a link to a file that is not there yet.
mkdir real
echo old >real/data.bin
chmod 0600 real/data.bin
ln -s real/data.bin link.bin
ln -s real/new.bin dangling.bin
for name in link dangling; do
  "$vkt" -q download 1 $name.bin >/dev/null || fail "download into $name.bin"
  [ -L $name.bin ] || fail "$name.bin is no longer a link"
done
cmp -s reference.bin real/data.bin || fail "real/data.bin is not the recording"
cmp -s reference.bin real/new.bin || fail "real/new.bin is not the recording"
[ "$(stat -c %a real/data.bin)" = 600 ] || fail "real/data.bin: mode $(stat -c %a real/data.bin)"
[ -z "$(parts)$(cd real && ls -A | grep '\.vkt-' || true)" ] || fail "part files left"

# Names up to the folder's limit of 255 bytes.
long=$(printf '%0250d' 0).bin
"$vkt" -q download 2 "$long" >/dev/null || fail "a name of ${#long} bytes"
[ "$(stat -c %s "$long")" = 56321 ] || fail "the long name holds $(stat -c %s "$long") bytes"

# A folder that lets nobody make files, with a writable FILE in it: the
# folder is named (root gives up overriding file modes first).
mkdir locked
echo old >locked/file.bin
chmod 0666 locked/file.bin
chmod 0555 locked
rc=0
setpriv --bounding-set=-dac_override,-dac_read_search,-fowner "$vkt" -q download 1 locked/file.bin \
  >/dev/null 2>err.txt || rc=$?
chmod 0755 locked
[ "$rc" -eq 1 ] || fail "locked folder: exit code $rc"
grep -qF "vkt: cannot write locked/file.bin: no file can be made in its folder locked (Permission denied)" err.txt ||
  fail "locked folder: $(cat err.txt)"

# Another program puts a link to a file of the user's in the place of the
# download's own file while the download runs (a paced logger makes it take
# about a second): nothing is written through the link, FILE stays as it was.
main=$emulator_pid
emulator_start "$sim" --dir "$dir/dev" --slot 1 --link 4e6:125 --recording 4M
echo "the user's" >victim.txt
echo old >swapped.bin
rm -f swap.err
mkfifo swap.err
"$vkt" --device Ezusb-1 download 1 swapped.bin >/dev/null 2>swap.err &
download=$!
exec 5<swap.err
read -r _ <&5
own=$(ls -A | grep '^\.swapped\.bin\.vkt-')
ln -s "$dir/out/victim.txt" "$own.swap"
mv -T "$own.swap" "$own"
cat <&5 >err.txt
exec 5<&-
rc=0
wait $download || rc=$?
[ "$rc" -eq 1 ] || fail "swapped: exit code $rc: $(cat err.txt)"
[ "$(cat victim.txt)" = "the user's" ] || fail "swapped: the download was written through the link"
[ "$(cat swapped.bin)" = old ] || fail "swapped: swapped.bin changed"
grep -q "was replaced by another file during the download; swapped.bin is left as it was" err.txt ||
  fail "swapped: $(cat err.txt)"
find . -name '.swapped.bin.vkt-*' -type l -delete
emulator_stop
emulator_stop "$main"

# Another program erases the logger while the download runs (its link makes
# the 8 MB take two seconds): the download fails, FILE stays as it was.
emulator_start "$sim" --dir "$dir/dev" --erase-time 100 --link 4e6:125 --recording 8M
echo old >erased.bin
mkfifo progress
"$vkt" download 1 erased.bin 2>progress >/dev/null &
download=$!
read -r _ <progress
cat progress >progress.txt &
reader=$!
"$vkt" erase --yes >/dev/null 2>&1 || fail "the erase beside the download"
rc=0
wait $download || rc=$?
wait $reader || true
[ "$rc" -eq 1 ] || fail "erased: exit code $rc: $(cat progress.txt)"
grep -q "vkt: recording 1 changed on the logger during the download" progress.txt || fail "erased: $(cat progress.txt)"
[ "$(cat erased.bin)" = old ] || fail "erased: erased.bin changed"
[ -z "$(parts)" ] || fail "erased: part files left: $(parts)"
emulator_stop

# 1,700 recordings: the library reads the first 1,600 entries of the
# directory; the listing says so and shows recording 1,597, which downloads.
many=""
for i in $(seq 1700); do many="$many --recording $((1000 + i))"; done
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" $many
"$vkt" count >count.txt 2>err.txt
[ "$(cat count.txt)" = 1597 ] || fail "count: $(cat count.txt)"
grep -q "vkt: warning: the logger's directory fills all the entries the library reads" err.txt ||
  fail "no warning: $(cat err.txt)"
"$vkt" list 2>/dev/null | tail -n 1 | grep -q "^1597  RC015970\.VKT " || fail "list: $("$vkt" list 2>&1 | tail -n 2)"
"$vkt" -q download 1597 last.bin 2>/dev/null >/dev/null || fail "download 1597"
[ "$(stat -c %s last.bin)" = 2597 ] || fail "last.bin holds $(stat -c %s last.bin) bytes"
echo ok
