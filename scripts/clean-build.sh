#!/bin/sh
# clean-build.sh [DIR] [HOST_DEBS]: builds the Debian packages in a minimal
# Debian 12 system that has nothing but build-essential and debian/control's
# Build-Depends, and compares them with the packages built on this machine.
# It proves that Build-Depends is complete: the build asks for every optional
# dependency (VKT_REQUIRE_ALL, debian/rules) and fails where one is missing,
# so a missing Build-Depends shows as a failed build or as a package that
# holds fewer files than the same package built here.
#
#   1. DIR/base (default DIR: build-clean): debootstrap --variant=buildd
#      bookworm from deb.debian.org, once; later runs reuse it untouched.
#   2. DIR/root: a fresh copy of it, with /proc and /dev/pts mounted; the
#      tree (as packages.sh copies it: git's files, no build folder) in
#      /build/vkt-api-VERSION.
#   3. Inside: apt-get build-dep ./ (Build-Depends alone, no recommended
#      extras), dpkg-checkbuilddeps, dpkg-buildpackage -us -uc -b -j6.
#   4. Each package's file list (dpkg-deb -c; debug files without their
#      build ids) and Depends against the same package in HOST_DEBS (default
#      build-deb, from scripts/packages.sh); any difference in the file lists
#      fails.
#
# As root, with the network to deb.debian.org; a first run takes about four
# minutes (debootstrap about three; then about 210 packages, 115 MB, of
# build dependencies and the build: a minute with a near mirror), 600 MB in
# DIR/base and 1.5 GB in DIR/root. Not part of the test suite for that
# reason. The chroot is kept for a look afterwards and
# replaced by the next run.
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-clean}
host=${2:-build-deb}
mirror=http://deb.debian.org/debian
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "clean-build.sh needs root (debootstrap, chroot, mount)"
sh scripts/setup.sh test

version=$(sed -n '1s/^vkt-api (\([^)]*\)).*/\1/p' debian/changelog)
mkdir -p "$out"
out=$(cd "$out" && pwd)
host=$(cd "$host" && pwd)
ls "$host"/vkt-tools_"$version"_*.deb >/dev/null 2>&1 ||
  fail "no packages $version in $host to compare with: run sh scripts/packages.sh $host first"
start=$(date +%s)

if [ ! -d "$out/base" ]; then
  echo "== debootstrap --variant=buildd bookworm $out/base =="
  rm -rf "$out/base.tmp"
  debootstrap --variant=buildd bookworm "$out/base.tmp" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { tail -n 20 "$out/debootstrap.log"; fail "debootstrap (log: $out/debootstrap.log)"; }
  mv "$out/base.tmp" "$out/base"
else
  echo "== reusing $out/base =="
fi

root="$out/root"
# Whatever happens, nothing stays mounted.
unmount() {
  for m in dev/pts proc; do
    if mountpoint -q "$root/$m" 2>/dev/null; then umount "$root/$m" || umount -l "$root/$m"; fi
  done
}
trap unmount EXIT
trap 'exit 1' INT TERM HUP
unmount
echo "== a fresh copy in $root =="
rm -rf "$root"
cp -a "$out/base" "$root"
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf 'APT::Install-Recommends "false";\n' >"$root/etc/apt/apt.conf.d/90no-recommends"

src="$root/build/vkt-api-$version"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build' |
    xargs -0r sh -c 'find "$@" -maxdepth 0 -print0 2>/dev/null || true' sh | xargs -0 cp --parents -t "$src"
else
  tar -cf - --exclude='./build*' . | tar -xf - -C "$src"
fi

inside() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive sh -c "$1"; }
before=$(inside "dpkg-query -W -f '.\n' | wc -l")
echo "== apt-get build-dep ./ (the chroot has $before packages) =="
inside "apt-get update -q >/dev/null && cd /build/vkt-api-$version && apt-get build-dep -y -q ./" >"$out/build-dep.log" 2>&1 ||
  { tail -n 20 "$out/build-dep.log"; fail "apt-get build-dep (log: $out/build-dep.log)"; }
after=$(inside "dpkg-query -W -f '.\n' | wc -l")
echo "build dependencies: $((after - before)) packages installed, $after in all"

echo "== dpkg-checkbuilddeps =="
inside "cd /build/vkt-api-$version && dpkg-checkbuilddeps" || fail "dpkg-checkbuilddeps"
echo "dpkg-checkbuilddeps: every build dependency is there"

echo "== dpkg-buildpackage -us -uc -b -j6 (log: $out/build.log) =="
inside "cd /build/vkt-api-$version && dpkg-buildpackage -us -uc -b -j6" >"$out/build.log" 2>&1 ||
  { tail -n 30 "$out/build.log"; fail "dpkg-buildpackage in the minimal system (log: $out/build.log)"; }

echo "== the packages against those in $host =="
# The debug files are named by their build id, which differs between two
# build folders; the names are compared without it.
files() {
  dpkg-deb -c "$1" | awk '{print $6}' |
    sed 's|^\./usr/lib/debug/\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]*\.debug$|./usr/lib/debug/.build-id/ID.debug|
         s|^\./usr/lib/debug/\.build-id/[0-9a-f][0-9a-f]/$|./usr/lib/debug/.build-id/NN/|' | sort
}
differ=0
count=0
for deb in "$root"/build/*_"$version"_*.deb; do
  name=$(basename "$deb")
  count=$((count + 1))
  if [ ! -f "$host/$name" ]; then
    echo "$name: not among $host's packages"
    differ=1
    continue
  fi
  files "$deb" >"$out/clean.list"
  files "$host/$name" >"$out/host.list"
  if cmp -s "$out/clean.list" "$out/host.list"; then
    echo "$name: the same $(wc -l <"$out/clean.list") files"
  else
    echo "$name: the file lists differ (< minimal system, > this machine):"
    diff "$out/clean.list" "$out/host.list" | grep '^[<>]' || true
    differ=1
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  [ "$depends" = "$(dpkg-deb -f "$host/$name" Depends)" ] ||
    echo "  Depends differ: minimal system: $depends; this machine: $(dpkg-deb -f "$host/$name" Depends)"
done
for deb in "$host"/*_"$version"_*.deb; do
  [ -f "$root/build/$(basename "$deb")" ] || { echo "$(basename "$deb"): not built in the minimal system"; differ=1; }
done
rm -f "$out/clean.list" "$out/host.list"
echo "$count packages in $(( $(date +%s) - start )) s"
[ "$differ" = 0 ] || fail "the packages from the minimal system differ from this machine's"
echo "clean build: the same packages with the same files as on this machine"
