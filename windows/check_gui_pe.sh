#!/bin/sh
# check_gui_pe.sh OBJDUMP LOGGERDEMO VKTTESTAPI
# How the two Windows GUIs bind the library:
# - LoggerDemo.exe imports from VKT_API.dll exactly the demo's 14 functions,
#   so that Windows refuses to start it without the DLL or one of them;
# - VKTTestAPI.exe imports nothing from VKT_API.dll (it loads it by name);
# - both import only system DLLs besides;
# - both carry an application manifest (resource 1 of type RT_MANIFEST) that
#   asks for the common controls of version 6 and declares DPI awareness.
set -eu
objdump=$1
demo=$2
tool=$3
bad=0
fail() { echo "FAIL: $*"; bad=1; }

# imported_from FILE DLL: the names FILE imports from DLL, one a line.
imported_from() {
  "$objdump" -p "$1" | awk -v dll="$2" '
    /DLL Name:/ { on = (tolower($3) == dll); next }
    on && /^[[:space:]]*$/ { on = 0 }
    on && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' | sort -u
}
dlls() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u; }

# manifest_of FILE: the text of FILE's resource 1 of type RT_MANIFEST (24),
# found in objdump's listing of the resource tree (a type's entries are
# indented by three spaces, a name's by five) and read from its dump of the
# .rsrc section; nothing without one.
manifest_of() {
  set -- "$1" $("$objdump" -p "$1" | awk '
    /^ImageBase/ { base = $2 }
    /^The \.rsrc Resource Directory section/ { on = 1 }
    on && /^[0-9a-f]+   Entry: ID:/ { type = $4 }
    on && /^[0-9a-f]+     Entry: ID:/ { name = $4 }
    on && /Leaf: Addr:/ && type == "0x000018," && name == "0x000001," {
      sub(/,/, "", $4); sub(/,/, "", $6); print base, $4, $6; exit
    }')
  [ $# = 4 ] || return 0
  "$objdump" -s -j .rsrc "$1" | awk -v base="$2" -v rva="$3" -v size="$4" '
    function number(hex,   i, n) {
      hex = tolower(hex); sub(/^0x/, "", hex); n = 0
      for (i = 1; i <= length(hex); i++) n = n * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
      return n
    }
    BEGIN { first = number(base) + number(rva); last = first + number(size) }
    # " ADDRESS GROUP GROUP GROUP GROUP  ASCII": the groups end at two spaces.
    /^ [0-9a-f]+ / {
      line = substr($0, 2); sub(/  .*/, "", line)
      n = split(line, field, " "); at = number(field[1])
      for (i = 2; i <= n; i++)
        for (j = 1; j < length(field[i]); j += 2) {
          if (at >= first && at < last) printf "%c", number(substr(field[i], j, 2))
          at++
        }
    }'
}

wanted=$(printf '%s\n' VKT_DownloadGetProgress VKT_DeleteAllFiles_IsWorking VKT_GetFileInfo \
  VKT_GetNumberOfRecords VKT_GetDLLInfo VKT_DownloadStart VKT_DownloadStart2 VKT_LogDLL VKT_DeleteAllFiles \
  VKT_RecordStart VKT_RecordStop VKT_RecordTrigger VKT_RecordGetStatus VKT_IsDatenloggerPluged | sort)
got=$(imported_from "$demo" vkt_api.dll)
if [ "$got" != "$wanted" ]; then
  fail "$(basename "$demo") imports from VKT_API.dll:"
  printf '%s\n' "$got" | sed 's/^/  /'
fi
dlls "$tool" | grep -qx vkt_api.dll && fail "$(basename "$tool") imports from VKT_API.dll"

system="kernel32.dll msvcrt.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll"
for exe in "$demo" "$tool"; do
  for name in $(dlls "$exe"); do
    case " $system vkt_api.dll " in
      *" $name "*) ;;
      *) fail "$(basename "$exe") imports $name" ;;
    esac
  done
  echo "$(basename "$exe") imports: $(dlls "$exe" | tr '\n' ' ')"
  manifest=$(manifest_of "$exe" | tr -s ' \t\r\n' ' ')
  if [ -z "$manifest" ]; then
    fail "$(basename "$exe") has no application manifest (RT_MANIFEST 1)"
  else
    case $manifest in
      *'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'*) ;;
      *) fail "$(basename "$exe")'s manifest does not ask for the common controls of version 6" ;;
    esac
    case $manifest in
      *'<dpiAware>true</dpiAware>'*) ;;
      *) fail "$(basename "$exe")'s manifest does not declare DPI awareness" ;;
    esac
  fi
done
[ $bad = 0 ] && echo "LoggerDemo.exe: the 14 exports from VKT_API.dll; VKTTestAPI.exe: none (loaded by name)" &&
  echo "both: a manifest (RT_MANIFEST 1) with the common controls of version 6 and DPI awareness"
exit $bad
