#!/bin/sh
# Symbolic links that another user puts in a shared folder (sticky, every
# user may write it, as /tmp): vkt download, run as root, follows such a
# link only as the kernel's protected_symlinks rule follows one, whatever
# that setting is here: not one of another user's (nobody) in a folder
# that user does not own, as FILE, as an entry of -d DIR, as DIR itself, as
# the folder of a logger with --device all, or at any step of a chain; then
# it fails naming the link, its owner and why, and root's file is as it
# was. Root's own links there, the folder owner's, and links in folders
# that are not sticky are followed as before.
# cli_shared_folder_test.sh SIM VKT
set -eu
sim=$1
vkt=$2
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "(not root: links of another user cannot be made; nothing tested)"; exit 0; }
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
cd "$dir"
emulator_start "$sim" --dir "$dir/dev" --recording 70001
"$vkt" -q download 1 reference.bin >/dev/null

# A link of USER's at PATH to TO (the user's own file mode 0600 where the
# link is made by root: the same link as that user would make).
link() { ln -s "$3" "$2" && chown -h "$1" "$2"; }
mkdir shared sticky-own open private
chmod 1777 shared
chown nobody:nogroup sticky-own
chmod 1777 sticky-own
chmod 0777 open
nobody=nobody:nogroup

# case | the links (USER PATH TO; ...) | vkt's arguments | refused link, or "" when followed | the file written
while IFS='|' read -r case links arguments refused written; do
  rm -rf shared/* sticky-own/* open/* private/* victim.txt
  echo "root's" >victim.txt
  chmod 0600 victim.txt
  echo "$links" | tr ';' '\n' | while read -r user path to; do [ -z "$user" ] || link "$user" "$path" "$to"; done
  rc=0
  # shellcheck disable=SC2086
  "$vkt" -q $arguments >out.txt 2>err.txt || rc=$?
  if [ -n "$refused" ]; then
    [ "$rc" -eq 1 ] || fail "$case: exit code $rc: $(cat err.txt)"
    grep -qx "vkt: \(Ezusb-0: \)\{0,1\}refused to follow the symbolic link $refused: it belongs to nobody (uid 65534), in the sticky folder ${refused%/*} that every user may write and root (uid 0) owns; such a link is followed only when it is this user's or the folder owner's; nothing was written" err.txt ||
      fail "$case: $(cat err.txt)"
    [ "$(cat victim.txt)" = "root's" ] || fail "$case: victim.txt was written"
    [ -z "$(ls -A private)" ] || fail "$case: files in private: $(ls -A private)"
  else
    [ "$rc" -eq 0 ] || fail "$case: exit code $rc: $(cat err.txt)"
    cmp -s reference.bin "$written" || fail "$case: $written is not the recording"
  fi
  [ -z "$(find . -name '*.vkt-*')" ] || fail "$case: part files left: $(find . -name '*.vkt-*')"
done <<CASES
FILE|$nobody shared/rec.vkt ../victim.txt|download 1 shared/rec.vkt|shared/rec.vkt|
FILE, absolute link|$nobody shared/rec.vkt $dir/victim.txt|download 1 shared/rec.vkt|shared/rec.vkt|
FILE, to a file not there|$nobody shared/rec.vkt ../private/new.vkt|download 1 shared/rec.vkt|shared/rec.vkt|
a chain, root's link first|root shared/chain.vkt rec.vkt;$nobody shared/rec.vkt ../victim.txt|download 1 shared/chain.vkt|shared/rec.vkt|
an entry of -d DIR|$nobody shared/RC000010.VKT ../victim.txt|download -d shared 1|shared/RC000010.VKT|
-d DIR itself|$nobody shared/drop ../private|download -d shared/drop/ --all|shared/drop|
--device all, the logger's folder|$nobody shared/Ezusb-0 ../private|--device all download -d shared --all|shared/Ezusb-0|
root's own link|root shared/rec.vkt ../victim.txt|download 1 shared/rec.vkt||victim.txt
the folder owner's link|$nobody sticky-own/rec.vkt ../victim.txt|download 1 sticky-own/rec.vkt||victim.txt
a folder that is not sticky|$nobody open/rec.vkt ../victim.txt|download 1 open/rec.vkt||victim.txt
-d DIR, a folder that is not sticky|$nobody open/RC000010.VKT ../victim.txt|download -d open 1||victim.txt
--device all, a folder that is not sticky|$nobody open/Ezusb-0 ../private|--device all download -d open --all||private/RC000010.VKT
CASES
echo ok
