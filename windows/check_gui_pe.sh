#!/bin/sh
# check_gui_pe.sh OBJDUMP LOGGERDEMO VKTTESTAPI
# How the two Windows GUIs bind the library:
# - LoggerDemo.exe imports from VKT_API.dll exactly the demo's 14 functions,
#   so that Windows refuses to start it without the DLL or one of them;
# - VKTTestAPI.exe imports nothing from VKT_API.dll (it loads it by name);
# - both import only system DLLs besides.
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
done
[ $bad = 0 ] && echo "LoggerDemo.exe: the 14 exports from VKT_API.dll; VKTTestAPI.exe: none (loaded by name)"
exit $bad
