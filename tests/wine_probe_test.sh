#!/bin/sh
# The Windows stage's probe decides by what Wine's run of vkt.exe printed,
# not by its exit code: a table of stand-ins for Wine, each answering
# "bin/vkt.exe version" as one kind of machine does.
set -eu
probe="$(dirname "$0")/../windows/wine_probe.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/build/bin"
fail() { echo "FAIL: $*"; exit 1; }

# case NAME EXPECTED(runs|skips) REASON-PATTERN SCRIPT-BODY
case_() {
  name=$1 expected=$2 pattern=$3 body=$4
  fake="$dir/wine-$name"
  printf '#!/bin/sh\n[ "$1 $2" = "bin/vkt.exe version" ] || { echo "unexpected arguments: $*" >&2; exit 99; }\n%s\n' "$body" >"$fake"
  chmod +x "$fake"
  if reason=$(sh "$probe" "$fake" "$dir/build"); then got=runs; else got=skips; fi
  [ "$got" = "$expected" ] || fail "$name: the probe $got, expected it $expected ($reason)"
  if [ "$expected" = skips ]; then
    echo "$reason" | grep -q -- "$pattern" || fail "$name: reason '$reason' does not match '$pattern'"
  fi
  echo "ok: $name $got${reason:+ ($reason)}"
}

# A 64-bit Wine without wine32, given a 32-bit program: nothing on stdout, exit code 0.
case_ no-wine32 skips "exit code 0, printed nothing.*wow64" \
  'echo "wine: experimental wow64 mode" >&2; echo "failed to load ... syswow64\\ntdll.dll" >&2; exit 0'
# A prefix made before wine32 was installed.
case_ old-prefix skips "exit code 1.*kernel32" 'echo "could not load kernel32.dll, status c0000135" >&2; exit 1'
# Something else printed, exit code 0.
case_ other-output skips "printed 'Bad EXE format" 'echo "Bad EXE format for Z:/bin/vkt.exe."; exit 0'
# Runs, with Windows line ends.
case_ runs runs "" 'printf "VKT_API 1.15 of 11.09.2009\r\n"; exit 0'
# Runs; Wine's own chatter on stderr and an odd exit code do not matter.
case_ runs-noisy runs "" 'echo "fixme:heap" >&2; echo "VKT_API 1.15 of 11.09.2009"; exit 3'
echo "all probe cases decided as expected"
