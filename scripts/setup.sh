#!/bin/sh
# setup.sh [run|test]: installs the Debian 12 packages (as root) that running
# the quick start (run: build the library, the emulator and vkt, and read a
# volume image with mtools) or everything else (test: the test suites, the
# GUIs, the Python module's tests, the sanitizer and fuzz builds, the Debian
# packages, their build in a minimal system (debootstrap) and the Windows
# cross builds) needs; test includes run. The only place that installs.
# Idempotent: says so and does nothing when all are there.
set -eu
set_name=${1:-test}
run_packages="cmake ninja-build g++ mtools pkg-config libusb-1.0-0-dev"
test_packages="libgtest-dev binutils dosfstools qt6-base-dev fonts-dejavu-core qt6-translations-l10n clang libclang-rt-14-dev python3 python3-pytest python3-venv mypy desktop-file-utils debhelper dh-python pybuild-plugin-pyproject python3-all lintian dpkg-dev fakeroot debootstrap man-db bash-completion libumockdev-dev umockdev libglib2.0-dev"
# The Windows cross compilers (posix thread model) and a 64-bit Wine to run
# what they build, without Wine's recommended extras (about 20 s and 65 s),
# but with Wine's fonts (MS Sans Serif, Tahoma for "MS Shell Dlg") and an X
# server without a screen and a small window manager for the GUI checks.
windows_packages="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine fonts-wine xvfb twm"
# Wine's 32-bit part, which runs the 32-bit Windows build: Debian's wine32
# from the i386 architecture, added to dpkg's architectures for it.
windows32_packages="wine32:i386"
case $set_name in
  run) lists="run_packages" ;;
  test) lists="run_packages test_packages windows_packages windows32_packages" ;;
  *) echo "usage: setup.sh [run|test]" >&2; exit 2 ;;
esac

# missing LIST: the packages of LIST not installed yet.
missing() {
  eval "wanted=\$$1"
  out=""
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out="$out $p"
  done
  echo "$out"
}
todo=""
for list in $lists; do todo="$todo$(missing $list)"; done
if [ -z "$todo" ]; then
  echo "setup ($set_name): every package is installed"
  exit 0
fi
echo "setup ($set_name): installing$todo"
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  apt-get install -y -o DPkg::Lock::Timeout=600 "$@" && return 0
  apt-get update -o DPkg::Lock::Timeout=600
  apt-get install -y -o DPkg::Lock::Timeout=600 "$@"
}
for list in $lists; do
  packages=$(missing $list)
  [ -n "$packages" ] || continue
  case $list in
    test_packages) apt_install $packages ;;
    windows32_packages)
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "setup ($set_name): adding the i386 architecture for$packages"
        dpkg --add-architecture i386
        apt-get update -o DPkg::Lock::Timeout=600
      fi
      apt_install --no-install-recommends $packages ;;
    # The quick start's set lean: no recommended extras.
    *) apt_install --no-install-recommends $packages ;;
  esac
done
