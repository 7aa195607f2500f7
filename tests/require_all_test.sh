#!/bin/sh
# VKT_REQUIRE_ALL (the Debian build's): a dependency that is not found is a
# failed configure that names its Debian package, where a default configure
# leaves out what needs it with a note. pkg-config sees only the .pc files a
# case gives it (empty ones), and Qt 6 is hidden from find_package, so the
# machine's own packages decide nothing.
# require_all_test.sh SOURCE_DIR
set -eu
source_dir=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# configure CASE PC_FILES OPTIONS...: configures SOURCE_DIR into a folder of
# its own with pkg-config finding just PC_FILES; the output in $dir/CASE.log.
configure() {
  name=$1 pcs=$2
  shift 2
  mkdir -p "$dir/$name/pc"
  for pc in $pcs; do
    printf 'Name: %s\nDescription: %s\nVersion: 1.0\n' "$pc" "$pc" >"$dir/$name/pc/$pc.pc"
  done
  PKG_CONFIG_LIBDIR="$dir/$name/pc" PKG_CONFIG_PATH="" cmake -S "$source_dir" -B "$dir/$name/build" -G Ninja \
    -DBUILD_TESTING=OFF -DVKT_BUILD_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON "$@" >"$dir/$name.log" 2>&1
}
usb="libusb-1.0"
umockdev="umockdev-1.0 glib-2.0 gobject-2.0"

# CASE|PC FILES|WHAT THE ERROR NAMES: each configure with VKT_REQUIRE_ALL=ON
# fails at the first dependency missing.
while IFS='|' read -r name pcs expected; do
  [ -n "$name" ] || continue
  if configure "$name" "$pcs" -DVKT_REQUIRE_ALL=ON; then
    cat "$dir/$name.log"
    fail "$name: configured although a dependency is missing"
  fi
  sed -n '/^CMake Error/,$p' "$dir/$name.log" >"$dir/$name.error"
  grep -qF "$expected" "$dir/$name.error" && grep -q "VKT_REQUIRE_ALL is ON" "$dir/$name.error" ||
    { cat "$dir/$name.log"; fail "$name: no error naming $expected"; }
  echo "$name: fails naming $expected"
done <<EOF
no_libusb||libusb-1.0 not found (Debian: libusb-1.0-0-dev)
no_umockdev|$usb|umockdev not found (Debian: libumockdev-dev)
no_qt|$usb $umockdev|Qt 6 Widgets not found (Debian: qt6-base-dev)
EOF

# Without it the same missing dependencies are notes, and the configure ends.
configure default "" || { cat "$dir/default.log"; fail "default: the configure failed"; }
for note in "libusb-1.0 not found" "umockdev not found" "Qt 6 Widgets not found"; do
  grep -qF -- "-- $note" "$dir/default.log" || { cat "$dir/default.log"; fail "default: no note '$note'"; }
done
echo "default: three notes, configured"

# What is switched off on purpose is not missing.
configure switched_off "$umockdev" -DVKT_REQUIRE_ALL=ON -DVKT_LIBUSB=OFF -DVKT_BUILD_GUI=OFF ||
  { cat "$dir/switched_off.log"; fail "switched_off: the configure failed"; }
echo "switched_off: configured"
