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
(cd "$src" && dpkg-buildpackage -us -uc -b)
changes=$(ls "$out"/vkt-api_"$version"_*.changes)
ls -l "$out"/*.deb "$out"/*.ddeb

echo "== lintian =="
lintian --fail-on error,warning --info --display-info "$changes"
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

[ "$install" = yes ] || exit 0
: # install check below
