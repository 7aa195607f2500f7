#!/bin/sh
# Installs what building and testing need (Debian 12, as root). Idempotent:
# does nothing when everything is there.
set -eu
packages="cmake ninja-build g++ libgtest-dev binutils mtools dosfstools qt6-base-dev fonts-dejavu-core clang libclang-rt-14-dev pkg-config python3 python3-pytest libusb-1.0-0-dev libumockdev-dev umockdev libglib2.0-dev"
# The Windows cross compilers (posix thread model) and a 64-bit Wine to run
# what they build, without Wine's recommended extras (about 20 s and 65 s).
windows_packages="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine"
missing=""
for p in $packages $windows_packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  apt-get install -y -o DPkg::Lock::Timeout=600 "$@" && return 0
  apt-get update -o DPkg::Lock::Timeout=600
  apt-get install -y -o DPkg::Lock::Timeout=600 "$@"
}
apt_install $packages
apt_install --no-install-recommends $windows_packages
