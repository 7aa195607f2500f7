#!/bin/sh
# The installed tree serves an outside program: `cmake --install` into a
# temporary prefix, then a ten-line program built once with pkg-config and
# once with find_package(VKT_API), each run against the emulator; the
# installed vkt and Python module run from the prefix too, and both name the
# package's version (vkt --version, importlib.metadata).
# install_test.sh BUILD_DIR SIM [SANITIZER] [PYTHON: ON when the module is installed]
set -eu
build=$1
sim=$2
sanitize=${3:-}
python=${4:-ON}
. "$(dirname "$0")/../scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
fail() { echo "FAIL: $*"; exit 1; }

prefix="$dir/prefix"
cmake --install "$build" --prefix "$prefix" >"$dir/install.log"
[ -f "$prefix/include/VKT_API.h" ] || fail "no header"
lib=$(find "$prefix" -name 'libVKT_API.so.*.*.*')
[ -n "$lib" ] || fail "no library"
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libVKT_API.so.1")" = "$(basename "$lib")" ] || fail "no soname link"
[ -L "$libdir/libVKT_API.so" ] || fail "no link for the linker"
objdump -p "$lib" | grep -q "SONAME *libVKT_API.so.1" || fail "soname is not libVKT_API.so.1"
for program in vkt vkt-logger-sim; do
  [ -x "$prefix/bin/$program" ] || fail "no $program"
  [ -f "$prefix/share/man/man1/$program.1" ] || fail "no manual page for $program"
done
for page in VKT_API.3 vktl.3; do
  [ -f "$prefix/share/man/man3/$page" ] || fail "no manual page $page"
done
[ -f "$prefix/share/bash-completion/completions/vkt" ] || fail "no bash completion for vkt"
grep -q 'TAG+="uaccess"' "$prefix/lib/udev/rules.d/70-vkt-logger.rules" || fail "no udev rule"
grep -q 'sudo vkt usb-setup add' "$prefix/etc/vkt-api/usb-devices" || fail "no list of USB loggers in etc/vkt-api"

# The outside program: knows nothing but the installed header and library.
mkdir "$dir/app"
cat >"$dir/app/main.cpp" <<'EOF'
#include <VKT_API.h>
#include <cstdio>
int main() {
    char version[16] = {}, date[16] = {};
    int count = -1;
    if (VKT_GetDLLInfo(version, date) != 0 || VKT_GetNumberOfRecords(&count) != 0) return 1;
    std::printf("VKT_API %s, %d recordings\n", version, count);
    return 0;
}
EOF
cat >"$dir/app/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(outside LANGUAGES CXX)
find_package(VKT_API 1.0 REQUIRED)
add_executable(outside main.cpp)
target_link_libraries(outside PRIVATE VKT_API::VKT_API)
EOF
flags=""
case $sanitize in
  address) flags="-fsanitize=address,undefined" ;;
  thread) flags="-fsanitize=thread" ;;
esac

export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --modversion vkt-api | grep -qx "1.0.15" || fail "pkg-config version"
# shellcheck disable=SC2046
g++ $flags -o "$dir/outside-pc" "$dir/app/main.cpp" $(pkg-config --cflags --libs vkt-api) -Wl,-rpath,"$libdir"
cmake -S "$dir/app" -B "$dir/app-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$dir/app-build" >/dev/null

emulator_start "$prefix/bin/vkt-logger-sim" --dir "$dir/dev" --recording 1000 --recording 2000
export EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir"
for program in "$dir/outside-pc" "$dir/app-build/outside"; do
  out=$("$program")
  [ "$out" = "VKT_API 1.15, 2 recordings" ] || fail "$program printed '$out'"
done
[ "$("$prefix/bin/vkt" count)" = "2" ] || fail "installed vkt"
[ "$("$prefix/bin/vkt" --version | head -n 1)" = "vkt 1.0.15" ] || fail "installed vkt --version"

# The Python package, found in the prefix's Python folder, loads the library
# of the prefix (no VKT_API_LIBRARY), and carries py.typed.
if [ -z "$sanitize" ] && [ "$python" = ON ]; then
  module=$(find "$prefix" -path '*/vkt_api/__init__.py')
  [ -n "$module" ] || fail "no Python package"
  site=$(dirname "$(dirname "$module")")
  [ -f "$site/vkt_api/py.typed" ] || fail "the Python package has no py.typed"
  grep -qx "Name: vkt-api" "$site/vkt_api-1.0.15.dist-info/METADATA" || fail "no vkt_api-1.0.15.dist-info/METADATA"
  out=$(cd / && env -u VKT_API_LIBRARY PYTHONPATH="$site" /usr/bin/python3 -c \
    'import vkt_api; print(vkt_api.library_info().version, [r.size for r in vkt_api.recordings()], vkt_api._library_path)')
  [ "$out" = "1.15 [1000, 2000] $libdir/libVKT_API.so.1" ] || fail "Python package printed '$out'"
  out=$(cd / && env -u VKT_API_LIBRARY PYTHONPATH="$site" /usr/bin/python3 -c \
    'import importlib.metadata as m, vkt_api; print(m.version("vkt-api"), vkt_api.__version__)')
  [ "$out" = "1.0.15 1.0.15" ] || fail "Python package's metadata: '$out'"
fi
echo ok
