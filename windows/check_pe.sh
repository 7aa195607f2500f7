#!/bin/sh
# check_pe.sh OBJDUMP DLL HEADER [EXE...]
# The Windows DLL as its callers and Windows see it:
# - it exports exactly the functions of the public headers (the 18 of
#   HEADER and those of vktl.h beside it), by their plain names (no
#   decoration on 32-bit either);
# - it imports from the system's KERNEL32 and msvcrt only (the compiler's
#   runtime is linked in);
# - it carries the version resource 1.0.15.0 naming VKT_API.dll;
# and each EXE imports from KERNEL32, msvcrt and VKT_API.dll only.
set -eu
objdump=$1
dll=$2
header=$3
shift 3
bad=0
fail() { echo "FAIL: $*"; bad=1; }

exports18=$(grep -oE '\b(VKT|TTT)_[A-Za-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
handles=$(grep -oE '\bvktl_[A-Za-z0-9_]+\(' "$(dirname "$header")/vktl.h" | tr -d '(' | sort -u)
[ -n "$handles" ] || fail "no functions found in vktl.h"
wanted=$(printf '%s\n%s\n' "$exports18" "$handles" | sort -u)
exported=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort -u)
[ "$(printf '%s\n' "$exports18" | wc -l)" -eq 18 ] || fail "the header declares $(printf '%s\n' "$exports18" | wc -l) functions, not 18"
if [ "$exported" != "$wanted" ]; then
  fail "exports differ from the header's functions:"
  printf '%s\n' "$wanted" > /tmp/check_pe_wanted.$$
  printf '%s\n' "$exported" | diff /tmp/check_pe_wanted.$$ - || true
  rm -f /tmp/check_pe_wanted.$$
fi

# imports FILE ALLOWED...: the DLLs FILE imports, compared without case.
imports() {
  file=$1
  shift
  names=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  [ -n "$names" ] || fail "$file imports nothing"
  for name in $names; do
    ok=0
    for allowed in "$@"; do [ "$name" = "$allowed" ] && ok=1; done
    [ $ok = 1 ] || fail "$file imports $name"
  done
  echo "$(basename "$file") imports: $(echo $names)"
}
imports "$dll" kernel32.dll msvcrt.dll

# The version resource: the fixed part (signature FEEF04BD, then structure
# version, file version high and low, product version high and low: 1.0 and
# 15.0 each) and the texts (UTF-16) of the string table.
rsrc=$(mktemp)
trap 'rm -f "$rsrc"' EXIT
"${objdump%objdump}objcopy" -O binary --only-section=.rsrc "$dll" "$rsrc" 2>/dev/null || : > "$rsrc"
fixed=$(od -An -tx1 -v "$rsrc" | tr -s ' \n' ' ' |
  grep -oE 'bd 04 ef fe( [0-9a-f]{2}){20}' | head -n 1 | cut -d' ' -f9-)
[ "$fixed" = "00 00 01 00 00 00 0f 00 00 00 01 00 00 00 0f 00" ] ||
  fail "no version resource 1.0.15.0 (fixed part: '${fixed}')"
texts=$(strings -el "$rsrc" | tr '\n' '|')
for pair in "FileDescription|VKT_API.dll" "FileVersion|1.0.15.0" "InternalName|VKT_API.dll" \
            "ProductName|VKT_API.dll" "ProductVersion|1.0.15.0"; do
  case "|$texts" in
    *"|$pair|"*) ;;
    *) fail "version resource lacks $pair" ;;
  esac
done

for exe in "$@"; do
  imports "$exe" kernel32.dll msvcrt.dll vkt_api.dll
done

[ $bad = 0 ] && echo "$(basename "$dll"): 18 + $(printf '%s\n' "$handles" | wc -l) plain exports, system imports, version 1.0.15.0"
exit $bad
