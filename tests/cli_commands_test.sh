#!/bin/sh
# vkt against the emulated logger: each command's text and exit status,
# --version, the JSON forms parsed back (with the ISO date and time), the
# progress lines on stderr when it is no terminal, --quiet, a file left at
# the target as it was when a download does not end complete (the logger
# unplugged, too little room, a full file system), the fixed target, "-" as
# FILE, bad arguments, the progress bar fitted to the terminal's width and
# the erase question on a terminal, erase refused off a terminal without
# --yes, monitor, and the causes named when no logger answers.
set -eu
sim=$1
vkt=$2
version=$3  # the package's version
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
mon=""
emulator_at_exit 'kill $mon 2>/dev/null || true; rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }

volume="--recording 1000000 --recording 56321 --recording 300K"
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" --erase-time 300 $volume
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir" HOME="$dir/home"
export TMPDIR="$dir/tmp"
mkdir "$dir/home" "$dir/tmp"
cd "$dir"

# run CODE STDOUT STDERR ARGS...: the exit code, and a piece of each stream
# (empty: the stream must be empty; "*": anything).
run() {
  want=$1 out=$2 err=$3
  shift 3
  rc=0
  "$vkt" "$@" >stdout.txt 2>stderr.txt || rc=$?
  [ "$rc" -eq "$want" ] || fail "vkt $*: exit code $rc, not $want; $(cat stderr.txt)"
  check stdout.txt "$out" "$*"
  check stderr.txt "$err" "$*"
}
check() {
  case $2 in
    "*") ;;
    "") [ ! -s "$1" ] || fail "vkt $3: $1 not empty: $(cat "$1")" ;;
    *) grep -qF -- "$2" "$1" || fail "vkt $3: '$2' not in $1: $(cat "$1")" ;;
  esac
}

run 0 "VKT_API 1.15 of 11.09.2009" "" version
for option in --version -V; do
  run 0 "VKT_API 1.15 of 11.09.2009" "" $option
  [ "$(head -n 1 stdout.txt)" = "vkt $version" ] || fail "vkt $option: $(cat stdout.txt)"
  [ "$(wc -l <stdout.txt)" -eq 2 ] || fail "vkt $option: not two lines: $(cat stdout.txt)"
done
run 0 "logger plugged in" "" plugged
run 0 "3" "" count
run 0 "   2  RC000020.VKT  11.09.2009  15:31:10  56321" "" list
run 0 "record number 0" "" status
run 0 "start sent" "" start
run 0 "trigger sent" "" trigger
run 0 "usage: vkt [--log] [--quiet] COMMAND" "" --help
for command in version plugged count list start stop trigger status erase download monitor; do
  run 0 "usage: vkt [--log] $command" "" "$command" --help
done
run 0 "--json" "" help list

# --log where the log cannot be written: said, and the command still done.
# As another user (root may write anywhere), where this tree lets one run vkt.
closed=$(mktemp -d)
chmod 555 "$closed"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
if command -v setpriv >/dev/null && (cd "$closed" && as_nobody "$vkt" --version) >/dev/null 2>&1; then
  out=$(cd "$closed" && as_nobody "$vkt" --log version 2>&1) || fail "vkt --log version in a closed folder: $out"
  case $out in
    *"vkt: warning: --log: VKT_API.log cannot be written in this folder"*"VKT_API"*) ;;
    *) fail "no warning for a log that cannot be written: $out" ;;
  esac
  out=$(cd "$dir" && "$vkt" --log version 2>&1)
  case $out in *warning*) fail "a warning where the log can be written: $out" ;; esac
else
  echo "(vkt cannot run as nobody from this tree: the closed-folder --log case is left out)"
fi
rmdir "$closed"

# Bad commands and arguments: one line on stderr, exit code 2.
while IFS='|' read -r message args; do
  # shellcheck disable=SC2086
  run 2 "" "$message" $args
  [ "$(wc -l <stderr.txt)" -eq 1 ] || fail "vkt $args: more than one line on stderr"
done <<'EOF'
vkt: unknown command 'frobnicate'|frobnicate
vkt: unknown option '--bogus'|--bogus list
vkt list: unknown option '--yes'|list --yes
vkt count: unexpected argument 'x'|count x
vkt download: missing arguments|download
vkt download: 'x' is no recording number|download x out.bin
vkt download: '0' is no recording number|download 0 out.bin
vkt download: unexpected argument 'b'|download 1 a b
vkt: no command given|
vkt: unknown option '-x'|-x list
vkt: unknown option '-x'|-qx list
vkt: unknown option '--bogus'|--bogus=1 list
vkt: --log takes no value|--log=1 list
vkt: --quiet takes no value|--quiet=yes list
vkt: --wait needs a number of seconds|--wait
vkt: --wait needs a number of seconds|--wait=x list
vkt: --device needs a logger's name|--device
vkt: --device needs a logger's name|--device= list
vkt download: -d needs a folder|download 1 -d
vkt download: -d needs a folder|download 1 -qd
vkt download: --dir needs a folder|download 1 --dir
vkt download: --dir needs a folder|download 1 --dir=
vkt download: unknown option '-x'|download -qx 1 a
vkt download: unknown option '--dirs'|download --dirs=x 1
vkt download: --all takes no value|download --all=1 -d x
vkt download: --all needs -d DIR|download --all
vkt list: unknown option '-q'|list -q
vkt erase: unknown option '-n'|erase -yn
vkt download: unknown option '-y'|download -y 1 a
vkt download: the range '3-1' ends before it starts|download -d x 3-1
vkt download: '1-' is no range of recordings (N-M, as 1-3)|download -d x 1-
vkt download: '1-x' is no range of recordings|download -d x 1-x
vkt download: '0-2' is no range of recordings|download -d x 0-2
vkt download: 'x' is no recording number|download -d x 1,x
vkt download: '' is no recording number|download -d x 1,
vkt download: '1-3' names several recordings; they go into a folder: -d DIR|download 1-3 out.bin
vkt download: '1,2' names several recordings|download 1,2
vkt download: the range '3-1' ends before it starts|download 3-1
EOF
[ ! -e x ] || fail "a bad download made the folder x"

# --json parsed back: the rows as the text list gives them.
"$vkt" list --json >list.json
python3 - list.json <<'EOF'
import json, sys
rows = json.load(open(sys.argv[1]))
assert [r["size"] for r in rows] == [1000000, 56321, 307200], rows
assert [r["number"] for r in rows] == [1, 2, 3], rows
assert rows[1] == {"number": 2, "name": "RC000020.VKT", "date": "11.09.2009", "time": "15:31:10",
                   "datetime": "2009-09-11T15:31:10", "size": 56321}, rows[1]
EOF
"$vkt" status --json >status.json
python3 - status.json <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
assert set(s) == {"record_state", "record_state_name", "trigger_count", "record_number"}, s
# The start that an earlier vkt sent: Waiting for Record for 20 s, then Recording.
assert (s["record_state"], s["record_state_name"]) in [(3, "Waiting for Record"), (1, "Recording")], s
EOF

# The progress as lines on stderr when it is no terminal, ending at 100 %;
# standard output holds the result alone.
run 0 "downloaded recording 1, 1000000 bytes, into one.bin" "100 %  1000000 of 1000000 bytes" download 1 one.bin
[ "$(wc -l <stdout.txt)" -eq 1 ] || fail "download: more than the result on stdout: $(cat stdout.txt)"
python3 - stderr.txt <<'EOF'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
progress = [re.fullmatch(r" *(\d+) %  (\d+) of 1000000 bytes", l) for l in lines]
assert lines and all(progress), lines
percent = [int(m.group(1)) for m in progress]
assert percent == sorted(set(percent)) and percent[-1] == 100, percent
assert int(progress[-1].group(2)) == 1000000, lines
EOF
[ "$(wc -c <one.bin)" -eq 1000000 ] || fail "one.bin is not 1000000 bytes"
# --quiet, before the command or after it, alone or bundled: nothing on
# stderr and nothing on stdout, the recording in its file.
"$vkt" download 2 two.ref >/dev/null 2>&1
for args in "--quiet download 2 two.bin" "download 2 two.bin -q" "-q download 2 two.bin" \
    "download --quiet 2 two.bin" "download -q -- 2 two.bin" "-q download -qn 2 two.bin"; do
  rm -f two.bin
  # shellcheck disable=SC2086
  run 0 "" "" $args
  cmp two.bin two.ref || fail "vkt $args: two.bin is not recording 2"
done
run 2 "" "vkt list: unknown option '--quiet'" list --quiet

# The forms of options: bundled short ones (-qn), values attached (-dDIR,
# --dir=DIR) or apart (-d DIR, --dir DIR), "--" ending them, options before
# and after the words. Each case: the arguments, the file that must then
# hold recording 2, and a file there before that must keep its bytes.
mkdir forms
while IFS='|' read -r args file keep; do
  rm -rf forms/* forms/.??*
  [ -z "$keep" ] || echo "the user's own" >"forms/$keep"
  # shellcheck disable=SC2086
  run 0 "" "" -q download $args
  cmp "forms/$file" two.ref || fail "vkt -q download $args: forms/$file is not recording 2"
  [ -z "$keep" ] || [ "$(cat "forms/$keep")" = "the user's own" ] || fail "vkt download $args: forms/$keep changed"
done <<'EOF'
-dforms 2|RC000020.VKT|
-d forms 2|RC000020.VKT|
--dir=forms 2|RC000020.VKT|
--dir forms 2|RC000020.VKT|
2 -dforms|RC000020.VKT|
-qdforms 2|RC000020.VKT|
-nqdforms 2 3|RC000020.VKT|RC000030.VKT
-nd forms 2 3|RC000020.VKT|RC000030.VKT
-n --dir=forms -- 3 2|RC000020.VKT|RC000030.VKT
-q 2 forms/x.bin|x.bin|
-- 2 forms/-n|-n|
-n 2 forms/-q|-q|
-n -- 2 forms/-q|-q|
EOF
echo "the user's own" >forms/-q
run 0 "" "" download -qn 2 forms/-q
[ "$(cat "forms/-q")" = "the user's own" ] || fail "vkt download -qn 2 forms/-q replaced the file"
run 0 "VKT_API 1.15 of 11.09.2009" "" -qV
run 0 "3" "" -q --wait=1 --device=Ezusb-0 count
run 0 "3" "" --wait 1 --device Ezusb-0 --log -q count

# "-" as FILE: the recording on stdout, byte for byte, once it is complete;
# the progress and the result on stderr; no file named "-" and nothing left
# in the temporary folder, also when the download or the output fails.
run 0 "*" "vkt: downloaded recording 2, 56321 bytes, to the output" download 2 -
cmp stdout.txt two.bin || fail "download 2 -: stdout is not recording 2"
check stderr.txt "100 %  56321 of 56321 bytes" "download 2 -"
run 0 "*" "" -q download 2 -
cmp stdout.txt two.bin || fail "-q download 2 -: stdout is not recording 2"
[ ! -e ./- ] || fail "a file named -"
run 1 "" "vkt: there is no recording 4; the logger has 3" download 4 -
rc=0
TMPDIR="$dir/none" "$vkt" download 1 - >stdout.txt 2>stderr.txt || rc=$?
[ "$rc" -eq 1 ] && [ ! -s stdout.txt ] || fail "download 1 - into a missing TMPDIR: $rc $(cat stderr.txt)"
check stderr.txt "vkt: cannot write $dir/none/: No such file or directory" "download 1 - (TMPDIR missing)"
rc=0
"$vkt" download 1 - >/dev/full 2>stderr.txt || rc=$?
[ "$rc" -eq 4 ] || fail "download 1 - >/dev/full: exit code $rc, not 4 (out of space)"
check stderr.txt "vkt: cannot write the output: No space left on device" "download 1 - >/dev/full"
[ -z "$(ls -A tmp)" ] || fail "left in the temporary folder: $(ls -A tmp)"

# A file at the target is never taken for a finished download, and stays as
# it was when the download does not end complete: the logger unplugged in
# the middle (its emulator ended), into FILE and into "-"; on a small file
# system, too little room for the recording (exit code 3, nothing copied) or
# the file system running full during the download (4). A second emulator
# with a paced link serves Ezusb-1 (6 MiB in about a second and a half).
main=$emulator_pid
small=$(mktemp -d /tmp/vkt-small.XXXXXX)
cases="stale.bin|unplug|1|vkt: the download stopped after |; stale.bin is left as it was; the part copied was discarded
-|unplug|1|vkt: the download stopped after |; nothing was written to the output; the part copied was discarded"
if mount -t tmpfs -o size=8m tmpfs "$small" 2>/dev/null; then
  emulator_at_exit 'umount -l "$small" 2>/dev/null || true; rmdir "$small"'
  cases="$cases
$small/full.bin|fill|4|vkt: the file system of $small/full.bin ran out of space after |bytes; $small/full.bin is left as it was; the part copied was discarded
$small/room.bin|prefill|3|vkt: too little free space for 6291456 bytes where $small/room.bin lies|"
else
  rmdir "$small"
  echo "SKIPPED: the cases of a small file system (mounting a tmpfs failed)"
fi
while IFS='|' read -r target act code message tail; do
  emulator_start "$sim" --dir "$dir/dev" --slot 1 --link 4e6:125 --recording 6M
  paced=$emulator_pid
  [ "$target" = - ] || echo "the user's own" >"$target"
  [ "$act" != prefill ] || head -c 3M /dev/zero >"$small/filler"
  rm -f ends.err
  mkfifo ends.err
  "$vkt" --device Ezusb-1 download 1 "$target" >stdout.txt 2>ends.err &
  dl=$!
  exec 5<ends.err
  first=""
  read -r first <&5 || true
  case $act in
    unplug) emulator_stop "$paced" || true ;;
    fill) head -c 8M /dev/zero >"$small/filler" 2>/dev/null || true ;;
  esac
  { echo "$first"; cat <&5; } >stderr.txt
  exec 5<&-
  rc=0
  wait $dl || rc=$?
  [ "$act" = unplug ] || emulator_stop "$paced" || true
  rm -f "$small/filler"
  [ "$rc" -eq "$code" ] || fail "$act into $target: exit code $rc, not $code; $(cat stderr.txt)"
  check stderr.txt "$message" "$act into $target"
  check stderr.txt "${tail:-*}" "$act into $target"
  [ ! -s stdout.txt ] || fail "$act into $target: $(head -c 200 stdout.txt)"
  [ "$target" = - ] || [ "$(cat "$target")" = "the user's own" ] || fail "$act: $target changed"
  [ -z "$(ls -A "$(dirname "$target")" | grep '\.vkt-')" ] || fail "$act into $target: a part file is left"
  [ -z "$(ls -A tmp)" ] || fail "$act into $target: left in the temporary folder: $(ls -A tmp)"
done <<EOF
$cases
EOF
emulator_pid=$main
cp one.bin stale.bin
run 0 "downloaded recording 3, 307200 bytes, into stale.bin" "*" download 3 stale.bin
[ "$(wc -c <stale.bin)" -eq 307200 ] || fail "stale.bin does not hold recording 3"

# The fixed target in the home directory, with a leftover of another size.
mkdir -p home/QuendixDownload
head -c 56321 one.bin >home/QuendixDownload/VKT.QZx
run 0 "downloaded recording 1, 1000000 bytes, into $dir/home/QuendixDownload/VKT.QZx" \
  "vkt: downloading recording 1 into $dir/home/QuendixDownload/VKT.QZx" download 1
grep -q "^downloading" stdout.txt && fail "download 1: the note on stdout: $(cat stdout.txt)"
run 0 "" "" -q download 1
[ "$(wc -c <home/QuendixDownload/VKT.QZx)" -eq 1000000 ] || fail "fixed target not 1000000 bytes"

# On a terminal (script(1) gives one): the progress bar on stderr, redrawn
# in place and fitted to the terminal's width (its size, else $COLUMNS),
# while stdout goes to a file; and erase asks first.
# bar_fits WIDTH WORDS: each redraw at most WIDTH - 1 characters, the last
# one at 100 % with a bar and WORDS.
bar_fits() {
  python3 - tty.txt "$1" "$2" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="latin-1", newline="").read()
width, words = int(sys.argv[2]), sys.argv[3]
draws = [d.replace("\x1b[K", "").rstrip("\r\n") for d in text.split("\r") if "%" in d]
assert draws, repr(text)
assert all(len(d) <= width - 1 for d in draws), (width, draws)
assert re.fullmatch(r"100% \[#{10,}\] .*", draws[-1]) and words in draws[-1], draws[-1]
assert "downloaded" not in text, text
EOF
}
for width in 120 80 50; do
  script -qec "stty cols $width; \"$vkt\" download 2 two.bin >tty.out" /dev/null </dev/null >tty.txt
  grep -qx "downloaded recording 2, 56321 bytes, into two.bin" tty.out || fail "stdout: $(cat tty.out)"
  case $width in
    120) words="0.1 MB of 0.1 MB  " ;;
    80) words=" MB/s  0:00 left" ;;
    50) words="0.1/0.1 MB" ;;
  esac
  bar_fits $width "$words" || fail "progress bar on $width columns: $(cat tty.txt)"
done
script -qec "stty cols 0; COLUMNS=40 \"$vkt\" download 2 two.bin >tty.out" /dev/null </dev/null >tty.txt
bar_fits 40 "0:00 left" || fail "progress bar on \$COLUMNS 40: $(cat tty.txt)"
# A terminal that takes no escape codes (TERM=dumb; on Windows a console
# without virtual-terminal processing): the bar is redrawn after a carriage
# return alone, spaces covering what the draw before left.
script -qec "stty cols 80; TERM=dumb \"$vkt\" download 2 two.bin >tty.out" /dev/null </dev/null >tty.txt
bar_fits 80 " MB/s  0:00 left" || fail "progress bar on a dumb terminal: $(cat tty.txt)"
! grep -q "$(printf '\033')" tty.txt || fail "escape codes on a dumb terminal: $(od -c tty.txt | head)"
rc=0
echo n | script -qec "\"$vkt\" erase" /dev/null >tty.txt || rc=$?
[ "$rc" -eq 1 ] || fail "erase not confirmed gave exit code $rc"
grep -qF "Erase all 3 recordings on the logger Ezusb-0? [y/N]" tty.txt || fail "no question: $(cat tty.txt)"
grep -qF "vkt: nothing erased" tty.txt || fail "no refusal: $(cat tty.txt)"
run 0 "3" "" count

# Failures name their cause.
run 1 "" "vkt: there is no recording 4; the logger has 3" download 4 four.bin
run 1 "" "vkt: cannot write $dir/none/x.bin: No such file or directory" download 1 "$dir/none/x.bin"
run 1 "" "vkt: /dev/null is no regular file; downloads go into regular files only" download 1 /dev/null
run 1 "" "vkt: cannot write one.bin/x.bin: Not a directory" download 1 one.bin/x.bin
run 2 "" "vkt download: the empty path is no FILE name" download 1 ""
[ -c /dev/null ] || fail "/dev/null is gone"

# Monitor: a line for the state at the start, commands from stdin, a line when
# the logger goes away; ends with 0 on SIGINT.
mkfifo monitor.in monitor.out
"$vkt" monitor <monitor.in >monitor.out 2>monitor.err &
mon=$!
exec 3>monitor.in 4<monitor.out
expect_line() {
  while read -r got <&4; do
    echo "monitor: $got"
    case $got in *"$1"*) return 0;; esac
  done
  fail "monitor ended before '$1'"
}
expect_line "logger plugged in"
expect_line "record number"
echo bogus >&3
echo trigger >&3
expect_line "trigger sent"
expect_line "trigger count 2"
emulator_stop || true
expect_line "no logger plugged in"
kill -INT $mon
rc=0
wait $mon || rc=$?
mon=""
exec 3>&- 4<&-
[ "$rc" -eq 0 ] || fail "monitor ended with $rc"
grep -qF "vkt monitor: 'bogus' is no command (start, stop or trigger)" monitor.err || fail "no complaint about bogus"

# The logger stops answering in the middle of a query (each call on its link
# takes half a second, so the monitor is nearly always inside one): Ctrl-C
# and SIGTERM still end the monitor, with its usual exit code.
for signal in INT TERM; do
  # shellcheck disable=SC2086
  emulator_start "$sim" --dir "$dir/dev" --link 100000:500000 $volume
  "$vkt" monitor </dev/null >stalled.out 2>stalled.err &
  mon=$!
  for _ in $(seq 300); do grep -q "record number" stalled.out && break; sleep 0.1; done
  grep -q "record number" stalled.out || fail "stalled monitor: no status line: $(cat stalled.out stalled.err)"
  kill -STOP "$emulator_pid"
  sleep 1
  kill -"$signal" $mon
  ended=no
  for _ in $(seq 200); do kill -0 $mon 2>/dev/null || { ended=yes; break; }; sleep 0.1; done
  if [ "$ended" = no ]; then kill -KILL $mon; fi
  rc=0
  wait $mon || rc=$?
  mon=""
  kill -CONT "$emulator_pid"
  emulator_stop || true
  [ "$ended" = yes ] || fail "stalled monitor: still running 20 s after SIG$signal"
  [ "$rc" -eq 0 ] || fail "stalled monitor: exit code $rc after SIG$signal: $(cat stalled.err)"
done

# No logger: every command says so.
for command in count list status start "erase --yes" "download 1 x.bin" "download 1 -"; do
  # shellcheck disable=SC2086
  run 1 "" "no logger plugged in" $command
done
run 1 "no logger plugged in" "" plugged

# Erase off a terminal: refused without --yes (one line, exit code 2, the
# recordings kept), with no logger as with one; with --yes no question,
# "Ready!" alone on stdout once the logger is done, the note on stderr.
run 2 "" "vkt erase: cannot ask for confirmation off a terminal; 'vkt erase --yes' erases without asking" erase </dev/null
# shellcheck disable=SC2086
emulator_start "$sim" --dir "$dir/dev" --erase-time 300 $volume
run 2 "" "vkt erase: cannot ask for confirmation off a terminal" erase </dev/null
[ "$(wc -l <stderr.txt)" -eq 1 ] || fail "erase refused: not one line: $(cat stderr.txt)"
echo y | "$vkt" erase >stdout.txt 2>stderr.txt && fail "erase with an answer from a pipe: $(cat stderr.txt)"
run 0 "3" "" count
run 0 "Ready!" "erasing all recordings..." erase --yes </dev/null
[ "$(cat stdout.txt)" = "Ready!" ] || fail "erase: more than Ready! on stdout: $(cat stdout.txt)"
run 0 "0" "" count
run 0 "[]" "" list --json
run 0 "Ready!" "" -q erase -y </dev/null

# ---- Output that cannot be written, and the end of options ----
# A failed write of the output fails the command: exit code 1 and one line on
# stderr, whatever the command (a full device, a closed standard output).
while IFS='|' read -r redirect args; do
  rc=0
  # shellcheck disable=SC2086
  eval "\"\$vkt\" $args $redirect" 2>stderr.txt || rc=$?
  [ "$rc" -eq 1 ] || fail "vkt $args $redirect: exit code $rc, not 1"
  check stderr.txt "vkt: cannot write the output: " "$args $redirect"
  [ "$(wc -l <stderr.txt)" -eq 1 ] || fail "vkt $args $redirect: not one line on stderr: $(cat stderr.txt)"
done <<'EOF'
>/dev/full|list --json
>/dev/full|list
>/dev/full|count
>/dev/full|version
>/dev/full|plugged
>/dev/full|status --json
>/dev/full|--help
>/dev/full|count --help
>&-|list
>&-|count
>&-|version
EOF
# "--" ends the options before the command as after it.
run 0 "recordings: 0" "" -- list
run 0 "0" "" --log -- count
run 2 "" "vkt: unknown command '--log'" -- --log count

# The ISO date and time only where the texts name a real moment: the
# directory entries' creation date and time patched to a leap day, the 29th
# of February of a common year, day 0 of month 0, and the hour 24.
emulator_stop
"$sim" --recording 1K --recording 1K --recording 1K --recording 1K --write-image dates.img >/dev/null
python3 - dates.img <<'EOF'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    image = f.read()
    for name, offset, value in [(b"RC000010VKT", 16, (32 << 9) | (2 << 5) | 29),
                                (b"RC000020VKT", 16, (31 << 9) | (2 << 5) | 29),
                                (b"RC000030VKT", 16, 0),
                                (b"RC000040VKT", 14, 24 << 11)]:
        f.seek(image.index(name) + offset)
        f.write(struct.pack("<H", value))
EOF
emulator_start "$sim" --dir "$dir/dev" --image dates.img
"$vkt" list --json >dates.json
python3 - dates.json <<'EOF'
import json, sys
rows = [(r["date"], r["time"], r["datetime"]) for r in json.load(open(sys.argv[1]))]
assert rows == [("29.02.2012", "15:30:10", "2012-02-29T15:30:10"), ("29.02.2011", "15:31:10", None),
                ("00.00.1980", "15:32:10", None), ("11.09.2009", "24:00:00", None)], rows
EOF
echo ok
