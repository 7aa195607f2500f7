#!/bin/sh
# The shared library exports the functions of its public header and nothing
# else: every defined dynamic symbol must be one of the header's functions.
set -eu
lib=$1
header=$2
allowed=$(grep -oE '\b(VKT|TTT)_[A-Za-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sort -u)
bad=0
for name in $exported; do
  if ! printf '%s\n' "$allowed" | grep -qx "$name"; then
    echo "unexpected export: $name"
    bad=1
  fi
done
[ -n "$exported" ] || { echo "no exports found in $lib"; exit 1; }
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libVKT_API.so.1" ] || { echo "soname is '$soname'"; bad=1; }
echo "exports:"; printf '  %s\n' $exported
exit $bad
