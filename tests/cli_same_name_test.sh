#!/bin/sh
# Recordings that the logger stores under one name as the library shows it
# (a byte outside printable ASCII shown as '_', one directory entry twice):
# vkt download -d DIR puts each into a file of its own, the later one under
# a numbered name said on stderr, also with --no-clobber, with --device all
# and through links that lead two names to one file; every file byte for
# byte the recording as mtools copies it out of the volume.
# cli_same_name_test.sh SIM VKT
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
. "$(dirname "$0")/support/same_name_volume.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
mkdir "$dir/expected"
same_name_volume "$sim" "$dir/volume.img" "$dir/expected"
emulator_start "$sim" --dir "$dir/dev" --image "$dir/volume.img" --cow
cd "$dir"

# The files FOLDER holds (NAME=NUMBER: NAME is recording NUMBER), and no
# other file (links aside).
holds() {
  folder=$1
  shift
  for pair in "$@"; do
    cmp -s "expected/${pair#*=}.bin" "$folder/${pair%=*}" || fail "$folder/${pair%=*} is not recording ${pair#*=}"
  done
  [ "$(find "$folder" -maxdepth 1 -type f | wc -l)" = $# ] || fail "$folder holds $(ls -A "$folder")"
}
names="RC00001_.VKT=1 RC00001_-2.VKT=2 RC000030.VKT=3 RC000030-2.VKT=4"

# case | vkt's arguments | the folder | its files (name=recording)
# The links: two names of the folder lead to one file, which gets one
# recording; the others go by numbered names.
mkdir links
ln -s real.bin links/RC00001_.VKT
ln -s real.bin links/RC000030.VKT
while IFS='|' read -r case arguments folder files; do
  rc=0
  # shellcheck disable=SC2086
  "$vkt" $arguments >out.txt 2>err.txt || rc=$?
  [ "$rc" -eq 0 ] || fail "$case: exit code $rc: $(cat err.txt)"
  # shellcheck disable=SC2086
  holds "$folder" $files
  ! grep -q "skipped" err.txt || fail "$case: $(cat err.txt)"
  grep -qx "vkt: .*$folder/RC000030.VKT is recording 3's file in this run; recording 4 (stored as RC000030.VKT) goes into $folder/RC000030-2.VKT" err.txt ||
    grep -qx "vkt: .*$folder/RC000030.VKT is recording .'s file in this run; recording 4 (stored as RC000030.VKT) goes into $folder/RC000030-3.VKT" err.txt ||
    fail "$case: no note of the numbered name: $(cat err.txt)"
done <<CASES
-d DIR --all|download --all -d one|one|$names
-q, the note said all the same|-q download --all -d quiet|quiet|$names
--no-clobber|download --no-clobber --all -d two|two|$names
--device all|--device all download --all -d all|all/Ezusb-0|$names
links to one file|download --all -d links|links|real.bin=1 RC00001_-2.VKT=2 RC000030-2.VKT=3 RC000030-3.VKT=4
CASES
{ [ -L links/RC00001_.VKT ] && [ -L links/RC000030.VKT ]; } || fail "the links are no longer links"

# Again with --no-clobber: each recording finds its own file there and is
# skipped, none another's.
"$vkt" download --no-clobber --all -d two >out.txt 2>err.txt || fail "--no-clobber again: $(cat err.txt)"
for name in RC00001_.VKT RC00001_-2.VKT RC000030.VKT RC000030-2.VKT; do
  grep -qx "vkt: two/$name exists; recording [1-4] is skipped (--no-clobber)" err.txt || fail "two/$name: $(cat err.txt)"
done
# shellcheck disable=SC2086
holds two $names
echo ok
