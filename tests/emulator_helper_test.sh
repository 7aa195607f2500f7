#!/bin/sh
# scripts/emulator.sh: emulator_start gives the ready line, fails at once for
# an emulator that ends before it is ready and after $EMULATOR_TIMEOUT for one
# that stays silent; whichever way a script ends (exit with a code, a failed
# command under set -e, SIGTERM), its emulators are gone afterwards, its
# exit code is kept and its at-exit commands have run.
set -eu
sim=$1
helper="$(cd "$(dirname "$0")/.." && pwd)/scripts/emulator.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A script that starts the emulator, writes its pid, then ends by $1.
cat >"$dir/user.sh" <<EOF2
set -eu
. "$helper"
emulator_at_exit 'echo cleaned >"$dir/cleaned"'
emulator_start "$sim" --dir "$dir/dev" --no-recordings
echo "\$emulator_pid" >"$dir/pid"
case \$1 in
  exit) exit 3 ;;
  false) false ;;
  term) kill -TERM \$\$; sleep 5 ;;
  stop) emulator_stop; [ -z "\$emulator_pid" ] ;;
esac
EOF2
for way in exit:3 false:1 term:143 stop:0; do
  rm -f "$dir/pid" "$dir/cleaned"
  rc=0
  sh "$dir/user.sh" "${way%%:*}" || rc=$?
  [ "$rc" = "${way#*:}" ] || fail "${way%%:*}: exit code $rc"
  [ -s "$dir/pid" ] || fail "${way%%:*}: the emulator was not ready"
  ! kill -0 "$(cat "$dir/pid")" 2>/dev/null || fail "${way%%:*}: the emulator is still running"
  [ -f "$dir/cleaned" ] || fail "${way%%:*}: the at-exit command did not run"
  [ ! -e "$dir/dev/Ezusb-0" ] || fail "${way%%:*}: socket left behind"
done

# Not ready: an early end fails at once, silence after the time-out.
cat >"$dir/bad.sh" <<EOF2
set -eu
. "$helper"
if emulator_start "$sim" --no-such-option 2>"$dir/err"; then exit 1; fi
grep -q "before it was ready" "$dir/err"
start=\$(date +%s)
if EMULATOR_TIMEOUT=1 emulator_start sleep 30 2>"$dir/err"; then exit 1; fi
grep -q "not ready within 1 s" "$dir/err"
[ \$((\$(date +%s) - start)) -le 15 ]
EOF2
sh "$dir/bad.sh" || fail "a start that cannot be ready was not reported"
echo ok
