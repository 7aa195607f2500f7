#!/bin/sh
# `cmake --install` straight after the quick start's build: scripts/run.sh
# configures its folder with the options it names and builds only the
# targets it names, and the install then finds everything it copies (the
# manual pages, the completion, the Python module among them), into a
# prefix and into DESTDIR under the default prefix. The options and targets
# are read from run.sh, so that this follows the quick start.
# install_quick_start_test.sh SOURCE_DIR
set -eu
source_dir=$1
fail() { echo "FAIL: $*"; exit 1; }
line=$(grep '^sh scripts/build.sh build ' "$source_dir/scripts/run.sh") ||
  fail "scripts/run.sh has no line 'sh scripts/build.sh build OPTIONS -- TARGETS'"
arguments=${line#sh scripts/build.sh build }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A few cores: other tests run beside this build.
export CMAKE_BUILD_PARALLEL_LEVEL=4
# shellcheck disable=SC2086
sh "$source_dir/scripts/build.sh" "$dir/build" $arguments >"$dir/build.log" 2>&1 ||
  { tail -n 30 "$dir/build.log"; fail "the quick start's build failed: build.sh build $arguments"; }
cmake --install "$dir/build" --prefix "$dir/prefix" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; fail "cmake --install --prefix failed after build.sh build $arguments"; }
DESTDIR="$dir/destdir" cmake --install "$dir/build" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; fail "DESTDIR=... cmake --install failed after build.sh build $arguments"; }
for root in "$dir/prefix" "$dir/destdir/usr/local"; do
  for file in bin/vkt bin/vkt-logger-sim share/man/man1/vkt.1 share/man/man1/vkt-logger-sim.1 \
      share/man/man3/VKT_API.3 share/man/man3/vktl.3 share/bash-completion/completions/vkt; do
    [ -f "$root/$file" ] || fail "no $file in $root"
  done
done
"$dir/prefix/bin/vkt" --version >/dev/null || fail "the installed vkt does not run"
echo ok
