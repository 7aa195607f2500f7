#!/bin/sh
# LoggerDemo binds the logger library through its import table, every import
# at start: it imports exactly its 14 functions, starts on the stand-in with
# every export and does not start on one that lacks VKT_DownloadStart2,
# although rendering never calls it.
# demo_binding_test.sh LOGGERDEMO COMPLETE_LIBRARY_DIR LACKING_LIBRARY_DIR
set -eu
demo=$1
complete=$2
lacking=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

readelf -d "$demo" | grep -q 'NEEDED.*\[libVKT_API\.so\.1\]' || { echo "no import of libVKT_API.so.1" >&2; exit 1; }
readelf -d "$demo" | grep -Eq 'FLAGS.*(BIND_NOW| NOW)' || { echo "imports not bound at start" >&2; exit 1; }
for f in VKT_DownloadGetProgress VKT_DeleteAllFiles_IsWorking VKT_GetFileInfo VKT_GetNumberOfRecords \
         VKT_GetDLLInfo VKT_DownloadStart VKT_DownloadStart2 VKT_LogDLL VKT_DeleteAllFiles VKT_RecordStart \
         VKT_RecordStop VKT_RecordTrigger VKT_RecordGetStatus VKT_IsDatenloggerPluged; do
  nm -D --undefined-only "$demo" | grep -q " $f\$" || { echo "$f not imported" >&2; exit 1; }
done
imports=$(nm -D --undefined-only "$demo" | grep -cE ' (VKT|TTT)_' || true)
[ "$imports" -eq 14 ] || { echo "expected 14 library imports, found $imports" >&2; exit 1; }

mkdir "$work/complete" "$work/lacking"
if ! LD_LIBRARY_PATH="$complete" "$demo" --render "$work/complete" >"$work/out" 2>&1; then
  cat "$work/out" >&2
  echo "did not start on the complete stand-in" >&2
  exit 1
fi
[ -s "$work/complete/LoggerDemo_dialog102.png" ] || { echo "no rendering" >&2; exit 1; }

if LD_LIBRARY_PATH="$lacking" "$demo" --render "$work/lacking" >"$work/out" 2>&1; then
  echo "started on a library without VKT_DownloadStart2" >&2
  exit 1
fi
grep -q 'undefined symbol: VKT_DownloadStart2' "$work/out" || { cat "$work/out" >&2; exit 1; }
[ ! -e "$work/lacking/LoggerDemo_dialog102.png" ] || { echo "it ran" >&2; exit 1; }
echo "imports its 14 functions and starts; refused without VKT_DownloadStart2"
