#!/bin/sh
# Installs what building and testing need (Debian 12, as root). Idempotent:
# does nothing when everything is there.
set -eu
packages="cmake ninja-build g++ libgtest-dev binutils mtools dosfstools qt6-base-dev fonts-dejavu-core pkg-config python3 python3-pytest"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y -o DPkg::Lock::Timeout=600 $missing; then
  apt-get update -o DPkg::Lock::Timeout=600
  apt-get install -y -o DPkg::Lock::Timeout=600 $missing
fi
