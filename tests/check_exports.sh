#!/bin/sh
# check_exports.sh LIBRARY HEADER...: the shared library exports the
# functions of its public headers and nothing else: every defined dynamic
# symbol must be one of the headers' functions, and each of them is there.
set -eu
lib=$1
shift
allowed=$(cat "$@" | grep -oE '\b(VKT|TTT|vktl)_[A-Za-z0-9_]+\(' | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sort -u)
bad=0
for name in $exported; do
  if ! printf '%s\n' "$allowed" | grep -qx "$name"; then
    echo "unexpected export: $name"
    bad=1
  fi
done
[ -n "$exported" ] || { echo "no exports found in $lib"; exit 1; }
for name in $allowed; do
  if ! printf '%s\n' "$exported" | grep -qx "$name"; then
    echo "missing export: $name"
    bad=1
  fi
done
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libVKT_API.so.1" ] || { echo "soname is '$soname'"; bad=1; }
echo "exports:"; printf '  %s\n' $exported
exit $bad
