#!/bin/sh
# packages.sh [--install] [DIR]: builds the Debian packages with debhelper
# (dpkg-buildpackage -us -uc -b) from a copy of this tree in DIR (default
# build-deb), runs lintian on all of them (failing on any error or warning)
# and desktop-file-validate on the desktop entries. With --install (as root;
# changes the system for a minute) it then installs the five packages with
# apt-get, checks pkg-config, find_package(VKT_API), import vkt_api, the
# manual pages, vkt and the check tool against the emulator, and purges
# them again, checking that nothing is left behind.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
install=no
if [ "${1:-}" = "--install" ]; then install=yes; shift; fi
out=${1:-build-deb}
sh scripts/setup.sh test

version=$(sed -n '1s/^vkt-api (\([^)]*\)).*/\1/p' debian/changelog)
mkdir -p "$out"
out=$(cd "$out" && pwd)
src="$out/vkt-api-$version"
echo "== copying the tree into $src =="
rm -rf "$src" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
    xargs -0 cp --parents -t "$src"
else
  tar -cf - --exclude='./build*' . | tar -xf - -C "$src"
fi

echo "== dpkg-buildpackage -us -uc -b =="
# With the system's programs alone, as in a build chroot: pybuild runs the
# python3.N that PATH finds first, which must be Debian's (not pyenv's).
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -us -uc -b)
changes=$(ls "$out"/vkt-api_"$version"_*.changes)
ls -l "$out"/*.deb

echo "== lintian =="
lintian --fail-on error,warning --info --display-info "$changes"
echo "lintian: no errors, no warnings"

echo "== python3-vkt-api =="
# The package as pybuild installs it: its modules, py.typed and metadata.
contents=$(dpkg-deb -c "$out"/python3-vkt-api_"$version"_all.deb)
for file in vkt_api/__init__.py vkt_api/_library.py vkt_api/py.typed "vkt_api-${version%%-*}.dist-info/METADATA"; do
  printf '%s\n' "$contents" | grep -q "\./usr/lib/python3/dist-packages/$file\$" ||
    { echo "FAIL: python3-vkt-api has no /usr/lib/python3/dist-packages/$file" >&2; exit 1; }
done
echo "python3-vkt-api: the package vkt_api with py.typed and its metadata"

echo "== desktop-file-validate =="
for deb in "$out"/vkt-api-gui_*.deb; do
  rm -rf "$out/gui"
  dpkg-deb -x "$deb" "$out/gui"
  for desktop in "$out"/gui/usr/share/applications/*.desktop; do
    desktop-file-validate "$desktop"
    echo "$(basename "$desktop"): valid"
  done
done
rm -rf "$out/gui"

[ "$install" = yes ] || exit 0

# The installed packages, as a user of them would use them.
echo "== apt-get install =="
packages="libvkt-api1 libvkt-api-dev vkt-tools python3-vkt-api vkt-api-gui"
debs=""
for p in $packages; do debs="$debs $(ls "$out/${p}_${version}"_*.deb)"; done
export DEBIAN_FRONTEND=noninteractive
. "$root/scripts/emulator.sh"
# One install round at a time on this system (another tree's packages.sh
# --install waits here), and an installed copy of any of them (another
# run's, or one installed on purpose) is left alone: this run installs and
# purges only its own.
exec 9>/run/lock/vkt-api-packages-install.lock
flock -w 1200 9 || { echo "FAIL: another packages.sh --install has held the system's packages for 20 minutes" >&2; exit 1; }
present=""
for p in $packages; do
  ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "ok installed" || present="$present $p"
done
if [ -n "$present" ]; then
  echo "FAIL: already installed:$present; --install installs and purges the packages itself and leaves these" \
    "alone (purge them first, or wait for the other run)" >&2
  exit 1
fi
work=$(mktemp -d)
# Whatever happens, the system is left without them: those installed at
# this run's version.
installed() {
  for p in $packages; do
    [ "$(dpkg-query -W -f='${Status} ${Version}' "$p" 2>/dev/null)" != "install ok installed $version" ] || echo "$p"
  done
}
emulator_at_exit 'left=$(installed); [ -z "$left" ] || apt-get purge -y -q -o DPkg::Lock::Timeout=600 $left >/dev/null 2>&1 || true; rm -rf "$work"'
# shellcheck disable=SC2086
apt-get install -y -o DPkg::Lock::Timeout=600 $debs
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"

echo "== checks =="
upstream=${version%%-*}
[ "$(pkg-config --modversion vkt-api)" = "$upstream" ] || fail "pkg-config --modversion vkt-api"
cat >app.cpp <<'APP'
#include <VKT_API.h>
#include <cstdio>
int main() {
    char version[16] = {}, date[16] = {};
    int count = -1;
    if (VKT_GetDLLInfo(version, date) != 0 || VKT_GetNumberOfRecords(&count) != 0) return 1;
    std::printf("VKT_API %s, %d recordings\n", version, count);
    return 0;
}
APP
cat >CMakeLists.txt <<'APP'
cmake_minimum_required(VERSION 3.25)
project(outside LANGUAGES CXX)
find_package(VKT_API 1.0 REQUIRED)
add_executable(outside app.cpp)
target_link_libraries(outside PRIVATE VKT_API::VKT_API)
APP
# shellcheck disable=SC2046
g++ -o outside-pc app.cpp $(pkg-config --cflags --libs vkt-api)
cmake -S . -B app-build -G Ninja >/dev/null
cmake --build app-build >/dev/null
echo "pkg-config and find_package(VKT_API): built"

export EZUSB_DEVICE_DIR="$work/dev" XDG_RUNTIME_DIR="$work"
emulator_start /usr/bin/vkt-logger-sim --recording 1000 --recording 2000
for program in ./outside-pc app-build/outside; do
  [ "$($program)" = "VKT_API 1.15, 2 recordings" ] || fail "$program"
done
[ "$(/usr/bin/vkt count)" = 2 ] || fail "vkt count"
[ "$(/usr/bin/vkt --version | head -n 1)" = "vkt $upstream" ] || fail "vkt --version"
[ "$(cd / && /usr/bin/python3 -c 'import importlib.metadata as m; print(m.version("vkt-api"))')" = "$upstream" ] ||
  fail "importlib.metadata.version(\"vkt-api\")"
[ "$(cd / && /usr/bin/python3 -c 'import vkt_api; print([r.size for r in vkt_api.recordings()])')" = "[1000, 2000]" ] ||
  fail "import vkt_api"
echo "programs, library and Python module against the emulator: ok"

for page in 1/vkt 1/vkt-logger-sim 1/VKTTestAPI 1/LoggerDemo 3/VKT_API 3/vktl; do
  man -w "${page%/*}" "${page#*/}" >/dev/null || fail "no manual page ${page#*/}(${page%/*})"
done
MANWIDTH=80 man vkt 2>/dev/null | grep -qx "   download" || fail "man vkt has no section for download"
completion=$(bash -c '. /usr/share/bash-completion/bash_completion
  . /usr/share/bash-completion/completions/vkt
  COMP_WORDS=(vkt dow); COMP_CWORD=1; COMP_LINE="vkt dow"; COMP_POINT=7; _vkt; echo "${COMPREPLY[*]}"')
[ "$completion" = download ] || fail "bash completion gave '$completion'"
echo "manual pages and completion: ok"

# The check tool with the runtime library alone (no libVKT_API.so link).
apt-get purge -y -q -o DPkg::Lock::Timeout=600 libvkt-api-dev >/dev/null
QT_QPA_PLATFORM=offscreen /usr/bin/VKTTestAPI --render "$work/checktool.png" --ticks 1 >checktool.txt 2>&1 ||
  { cat checktool.txt; fail "VKTTestAPI"; }
grep -qx "edDLLVersion=1.15" checktool.txt || { cat checktool.txt; fail "VKTTestAPI did not show the library's version"; }
echo "VKTTestAPI with libvkt-api1 alone: ok"
emulator_stop

echo "== apt-get purge =="
# shellcheck disable=SC2046
apt-get purge -y -o DPkg::Lock::Timeout=600 $(installed)
[ -z "$(installed)" ] || fail "still installed: $(installed)"
left=$(ls /usr/bin/vkt /usr/bin/vkt-logger-sim /usr/bin/VKTTestAPI /usr/bin/LoggerDemo /usr/include/VKT_API.h \
  /usr/lib/*/libVKT_API* /usr/lib/python3/dist-packages/vkt_api /usr/lib/python3/dist-packages/vkt_api-*.dist-info /usr/share/man/man1/vkt.1.gz \
  /usr/share/bash-completion/completions/vkt /usr/share/applications/VKTTestAPI.desktop 2>/dev/null || true)
[ -z "$left" ] || fail "left behind: $left"
echo "installed, checked and purged: ok"
