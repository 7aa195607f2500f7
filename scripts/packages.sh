#!/bin/sh
# packages.sh [--install] [DIR]: builds the Debian packages with debhelper
# (dpkg-buildpackage -us -uc -b) from a copy of this tree in DIR (default
# build-deb), runs lintian on all of them (failing on any error or warning),
# desktop-file-validate on the desktop entries, and checks what each package
# holds and depends on (vkt-tools: vkt without the emulator, umockdev or
# GLib; vkt-logger-sim: the emulator with --usb). A build that passes writes
# DIR/vkt-api_VERSION.tree: the content hash of the tree it was built from.
#
# With --install (as root; changes the system for a minute) the packages in
# DIR are used as they are when that hash is this tree's; they are built
# first only when they are missing or were built from another tree (it says
# which). It then installs an old vkt-tools that still held the emulator,
# upgrades it with apt-get to the six packages (the emulator's files move to
# vkt-logger-sim), checks pkg-config, find_package(VKT_API), import vkt_api,
# the manual pages, vkt (with no umockdev or GLib in ldd) and the check tool
# against the emulator, vkt-logger-sim --version and --usb, and purges them
# again, checking that nothing is left behind (also not the udev rule and the
# lock that vkt usb-setup add wrote).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
install=no
if [ "${1:-}" = "--install" ]; then install=yes; shift; fi
out=${1:-build-deb}
sh scripts/setup.sh test
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package's version is the project's (1.0.15), with +N for a change of
# the packaging alone (1.0.15+1).
version=$(sed -n '1s/^vkt-api (\([^)]*\)).*/\1/p' debian/changelog)
upstream=${version%%+*}
project=$(sed -n 's/^project(VKT_API VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "$upstream" = "$project" ] ||
  fail "debian/changelog's version $version is not the project's version $project (CMakeLists.txt) or $project+N"
packages="libvkt-api1 libvkt-api-dev vkt-tools vkt-logger-sim python3-vkt-api vkt-api-gui"
mkdir -p "$out"
out=$(cd "$out" && pwd)
src="$out/vkt-api-$version"
stamp="$out/vkt-api_$version.tree"

# The tree's files, NUL-separated: git's (tracked and untracked, not ignored,
# not deleted) in a checkout, else every file; no build folder either way.
tree_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
      xargs -0r sh -c 'find "$@" -maxdepth 0 -print0 2>/dev/null || true' sh
  else
    find . -path './build*' -prune -o ! -type d -print0 | sed -z 's|^\./||'
  fi
}
# The tree's content hash: every file's path, mode and content.
tree_hash() {
  tree_files | sort -z >"$out/files.tmp"
  { xargs -0 stat -c '%a %n' <"$out/files.tmp"; xargs -0 sha256sum <"$out/files.tmp"; } | sha256sum | cut -d ' ' -f 1
  rm -f "$out/files.tmp"
}
hash=$(tree_hash)

build=yes
if [ "$install" = yes ]; then
  missing=""
  for p in $packages; do ls "$out/${p}_${version}"_*.deb >/dev/null 2>&1 || missing="$missing $p"; done
  if [ -n "$missing" ]; then
    echo "== building: no packages$missing $version in $out yet =="
  elif [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$hash" ]; then
    echo "== building: the packages in $out were built from another tree (or a build that did not pass) =="
  else
    echo "== installing the packages in $out, built from this tree (content $hash) =="
    build=no
  fi
fi

if [ "$build" = yes ]; then
  echo "== copying the tree into $src =="
  rm -rf "$src" "$stamp" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
  mkdir -p "$src"
  tree_files | xargs -0 cp --parents -t "$src"

  # Six jobs at most: the machine is shared.
  echo "== dpkg-buildpackage -us -uc -b -j6 =="
  # With the system's programs alone, as in a build chroot: pybuild runs the
  # python3.N that PATH finds first, which must be Debian's (not pyenv's).
  (cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -us -uc -b -j6)
  changes=$(ls "$out"/vkt-api_"$version"_*.changes)
  ls -l "$out"/*.deb

  echo "== python3-vkt-api =="
  # The package as pybuild installs it: its modules, py.typed and metadata.
  contents=$(dpkg-deb -c "$out"/python3-vkt-api_"$version"_all.deb)
  for file in vkt_api/__init__.py vkt_api/_library.py vkt_api/py.typed "vkt_api-${upstream}.dist-info/METADATA"; do
    printf '%s\n' "$contents" | grep -q "\./usr/lib/python3/dist-packages/$file\$" ||
      fail "python3-vkt-api has no /usr/lib/python3/dist-packages/$file"
  done
  echo "python3-vkt-api: the package vkt_api with py.typed and its metadata"

  echo "== lintian =="
  lintian --fail-on error,warning --pedantic --info --display-info "$changes"
  echo "lintian: no errors, no warnings"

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

  echo "== what vkt-tools and vkt-logger-sim hold and need =="
  tools=$(ls "$out"/vkt-tools_"$version"_*.deb)
  sim=$(ls "$out"/vkt-logger-sim_"$version"_*.deb)
  holds() { dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./$2" || fail "$(basename "$1") has no /$2"; }
  for f in usr/bin/vkt usr/share/man/man1/vkt.1.gz usr/share/bash-completion/completions/vkt \
      usr/lib/udev/rules.d/70-vkt-logger.rules etc/vkt-api/usb-devices; do holds "$tools" "$f"; done
  for f in usr/bin/vkt-logger-sim usr/share/man/man1/vkt-logger-sim.1.gz; do holds "$sim" "$f"; done
  ! dpkg-deb -c "$tools" | grep -q vkt-logger-sim || fail "vkt-tools still holds the emulator's files"
  depends=$(dpkg-deb -f "$tools" Depends)
  ! echo "$depends" | grep -Eq 'umockdev|glib' || fail "vkt-tools depends on umockdev or GLib: $depends"
  # The emulator was built with --usb: umockdev comes in through its shlibs.
  dpkg-deb -f "$sim" Depends | grep -q libumockdev0 || fail "vkt-logger-sim does not depend on libumockdev0 (no --usb?)"
  # 1.0.15: the last vkt-tools that held the emulator.
  for field in Breaks Replaces; do
    before=$(dpkg-deb -f "$sim" "$field" | sed -n 's/^vkt-tools (<< \(.*\))$/\1/p')
    { [ -n "$before" ] && dpkg --compare-versions "$before" gt 1.0.15 && dpkg --compare-versions "$before" le "$version"; } ||
      fail "vkt-logger-sim's $field is '$(dpkg-deb -f "$sim" "$field")', not vkt-tools (<< V) with 1.0.15 < V <= $version"
  done
  echo "vkt-tools: $depends"
  echo "vkt-logger-sim: $(dpkg-deb -f "$sim" Depends)"
  echo "$hash" >"$stamp"
fi

[ "$install" = yes ] || exit 0

# One install round at a time on this machine: another tree's round would
# install, and purge, the same packages under this one's feet.
lock=/run/lock/vkt-api-packages-install.lock
exec 9>"$lock"
if ! flock -n 9; then
  echo "== waiting for the install round of another tree ($lock) =="
  flock -w 1800 9 || fail "another install round has held $lock for 30 minutes"
fi
# The packages installed now, one a line.
installed() {
  for p in $packages; do
    ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "ok installed" || echo "$p"
  done
}
# A round that does not take the lock shows by the packages it installed.
waited=0
while [ -n "$(installed)" ]; do
  [ "$waited" -lt 1800 ] ||
    fail "installed for 30 minutes: $(installed | tr "\n" " "); when no other install round runs, apt-get purge them"
  [ "$waited" -gt 0 ] || echo "== waiting: installed already: $(installed | tr "\n" " ") (another tree's install round?) =="
  sleep 5
  waited=$((waited + 5))
done

# The installed packages, as a user of them would use them.
debs=""
for p in $packages; do debs="$debs $(ls "$out/${p}_${version}"_*.deb)"; done
export DEBIAN_FRONTEND=noninteractive
. "$root/scripts/emulator.sh"
work=$(mktemp -d)
# Whatever happens, the system is left without them.
emulator_at_exit 'left=$(installed); [ -z "$left" ] || apt-get purge -y -q -o DPkg::Lock::Timeout=600 $left >/dev/null 2>&1 || true; rm -rf "$work"'
cd "$work"

# The upgrade from a vkt-tools that still held the emulator (its files as
# this build made them, under the version before the split): the new
# vkt-logger-sim takes them over (Breaks/Replaces) without a file conflict.
echo "== dpkg -i an old vkt-tools 1.0.15 with the emulator =="
mkdir -p old/DEBIAN
dpkg-deb -x "$(ls "$out"/vkt-tools_"$version"_*.deb)" old
dpkg-deb -x "$(ls "$out"/vkt-logger-sim_"$version"_*.deb)" old
cat >old/DEBIAN/control <<OLD
Package: vkt-tools
Version: 1.0.15
Architecture: $(dpkg --print-architecture)
Maintainer: The VKT_API authors <vkt-api@example.org>
Description: command-line tool and emulator for a USB data logger
 The package before the emulator had one of its own.
OLD
dpkg-deb --root-owner-group -b old old-vkt-tools.deb >/dev/null
dpkg -i old-vkt-tools.deb >/dev/null
dpkg -S /usr/bin/vkt-logger-sim | grep -q "^vkt-tools:" || fail "the old vkt-tools did not install the emulator"

echo "== apt-get install (upgrading vkt-tools) =="
# shellcheck disable=SC2086
apt-get install -y -o DPkg::Lock::Timeout=600 $debs
[ "$(dpkg-query -W -f='${Version}' vkt-tools)" = "$version" ] || fail "vkt-tools was not upgraded to $version"
for f in /usr/bin/vkt-logger-sim /usr/share/man/man1/vkt-logger-sim.1.gz; do
  dpkg -S "$f" | grep -q "^vkt-logger-sim:" || fail "$f is not vkt-logger-sim's after the upgrade"
done
echo "the emulator's files moved from vkt-tools to vkt-logger-sim: ok"

echo "== checks =="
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
[ "$(/usr/bin/vkt-logger-sim --version)" = "vkt-logger-sim $upstream" ] || fail "vkt-logger-sim --version"
# vkt-tools without the emulator's libraries: nothing of umockdev or GLib.
! ldd /usr/bin/vkt | grep -Eq 'umockdev|glib|gobject' || { ldd /usr/bin/vkt; fail "vkt links umockdev or GLib"; }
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
# The system's list of USB loggers, a conffile of vkt-tools, read by
# usb-setup (comments only, as shipped).
/usr/bin/vkt usb-setup list >usb-setup.txt 2>&1 || { cat usb-setup.txt; fail "vkt usb-setup list"; }
grep -q "/etc/vkt-api/usb-devices" usb-setup.txt || { cat usb-setup.txt; fail "vkt usb-setup list names no /etc/vkt-api/usb-devices"; }
dpkg-query -W -f='${Conffiles}' vkt-tools | grep -q "/etc/vkt-api/usb-devices" || fail "/etc/vkt-api/usb-devices is no conffile"
echo "usb-setup and its conffile: ok"
# vkt usb-setup add writes the udev rule into /etc/udev/rules.d and its lock
# beside the list: they are the package's too, and the purge below must
# remove them. The folders it makes on a machine without udev are removed
# after the purge.
rule=/etc/udev/rules.d/70-vkt-logger.rules
[ ! -e "$rule" ] || fail "$rule is there already (not this round's: remove it first)"
made_udev_folders=""
[ -d /etc/udev/rules.d ] || made_udev_folders="/etc/udev/rules.d"
[ -d /etc/udev ] || made_udev_folders="$made_udev_folders /etc/udev"
emulator_at_exit 'rm -f "$rule" /etc/vkt-api/usb-devices.lock; rmdir /etc/vkt-api $made_udev_folders 2>/dev/null || true'
/usr/bin/vkt usb-setup add abcd:0001 >usb-setup.txt 2>&1 || { cat usb-setup.txt; fail "vkt usb-setup add abcd:0001"; }
grep -q 'ATTR{idVendor}=="abcd", ATTR{idProduct}=="0001"' "$rule" || { cat usb-setup.txt; fail "vkt usb-setup add wrote no rule"; }
[ -f /etc/vkt-api/usb-devices.lock ] || fail "vkt usb-setup add left no lock beside the list"
echo "vkt usb-setup add: the rule $rule written"

# The check tool with the runtime library alone (no libVKT_API.so link).
apt-get purge -y -q -o DPkg::Lock::Timeout=600 libvkt-api-dev >/dev/null
QT_QPA_PLATFORM=offscreen /usr/bin/VKTTestAPI --render "$work/checktool.png" --ticks 1 >checktool.txt 2>&1 ||
  { cat checktool.txt; fail "VKTTestAPI"; }
grep -qx "edDLLVersion=1.15" checktool.txt || { cat checktool.txt; fail "VKTTestAPI did not show the library's version"; }
echo "VKTTestAPI with libvkt-api1 alone: ok"
emulator_stop

# The installed emulator as a USB device (umockdev), reached by the installed
# vkt through libusb.
/usr/bin/vkt-logger-sim --usb --recording 1000 -- sh -c '/usr/bin/vkt devices; /usr/bin/vkt count' >usb.txt 2>&1 ||
  { cat usb.txt; fail "vkt-logger-sim --usb"; }
{ grep -Eq "^usb-[0-9]+-[0-9.]+ +usb$" usb.txt && grep -qx 1 usb.txt; } || { cat usb.txt; fail "vkt through vkt-logger-sim --usb"; }
echo "vkt-logger-sim --usb with vkt: ok"

echo "== apt-get purge =="
# shellcheck disable=SC2046
apt-get purge -y -o DPkg::Lock::Timeout=600 $(installed)
[ -z "$(installed)" ] || fail "still installed: $(installed)"
left=$(ls /usr/bin/vkt /usr/bin/vkt-logger-sim /usr/bin/VKTTestAPI /usr/bin/LoggerDemo /usr/include/VKT_API.h \
  /usr/lib/*/libVKT_API* /usr/lib/python3/dist-packages/vkt_api /usr/lib/python3/dist-packages/vkt_api-*.dist-info /etc/vkt-api /usr/share/man/man1/vkt.1.gz /usr/share/man/man1/vkt-logger-sim.1.gz \
  /usr/share/bash-completion/completions/vkt /usr/share/applications/VKTTestAPI.desktop "$rule" 2>/dev/null || true)
[ -z "$left" ] || fail "left behind: $left"
for d in $made_udev_folders; do rmdir "$d" || fail "left behind in $d: $(ls -A "$d")"; done
echo "installed, checked and purged: ok"
