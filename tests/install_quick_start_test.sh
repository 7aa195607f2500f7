#!/bin/sh
# The README in order: the quick start, then the install. scripts/run.sh
# configures a folder of its own with the options it names and builds only
# the targets it names; the README's install then configures its folder
# from CMake's defaults (not from the quick start's cache, which turns the
# tests and the GUIs off), and `cmake --install` straight after the quick
# start's build finds everything it copies (the manual pages, the
# completion, the Python module among them), into a prefix and into DESTDIR
# under the default prefix. The folder, options and targets are read from
# run.sh and the README's install lines, so that this follows them.
# install_quick_start_test.sh SOURCE_DIR
set -eu
source_dir=$1
fail() { echo "FAIL: $*"; exit 1; }
line=$(grep '^sh scripts/build.sh ' "$source_dir/scripts/run.sh") ||
  fail "scripts/run.sh has no line 'sh scripts/build.sh FOLDER OPTIONS -- TARGETS'"
line=${line#sh scripts/build.sh }
run_folder=${line%% *}
arguments=${line#"$run_folder" }
install_line=$(sed -n '/^## Install/,/^## /s/^    \(cmake -S \. -B .*\)/\1/p' "$source_dir/README.md" | head -n 1)
[ -n "$install_line" ] || fail "the README's Install has no line 'cmake -S . -B FOLDER ...'"
install_folder=$(printf '%s\n' "$install_line" | sed 's/.* -B \([^ ]*\).*/\1/')
[ "$run_folder" != "$install_folder" ] ||
  fail "scripts/run.sh builds in $run_folder/, which the README's install then configures: it would keep ${arguments%% -- *}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A few cores: other tests run beside this build.
export CMAKE_BUILD_PARALLEL_LEVEL=4
# shellcheck disable=SC2086
sh "$source_dir/scripts/build.sh" "$dir/$run_folder" $arguments >"$dir/build.log" 2>&1 ||
  { tail -n 30 "$dir/build.log"; fail "the quick start's build failed: build.sh $run_folder $arguments"; }
# The README's install configures its own folder beside it: CMake's
# defaults, the tests among them.
install_options=$(printf '%s\n' "$install_line" | sed 's/^cmake -S \. -B [^ ]*//')
# shellcheck disable=SC2086
(cd "$dir" && cmake -S "$source_dir" -B "$install_folder" $install_options) >"$dir/configure.log" 2>&1 ||
  { tail -n 30 "$dir/configure.log"; fail "the README's '$install_line' failed after the quick start"; }
grep -qx 'BUILD_TESTING:BOOL=ON' "$dir/$install_folder/CMakeCache.txt" ||
  fail "after the quick start, the README's install has $(grep '^BUILD_TESTING' "$dir/$install_folder/CMakeCache.txt")"
cmake --install "$dir/$run_folder" --prefix "$dir/prefix" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; fail "cmake --install --prefix failed after build.sh $run_folder $arguments"; }
DESTDIR="$dir/destdir" cmake --install "$dir/$run_folder" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; fail "DESTDIR=... cmake --install failed after build.sh $run_folder $arguments"; }
for root in "$dir/prefix" "$dir/destdir/usr/local"; do
  for file in bin/vkt bin/vkt-logger-sim share/man/man1/vkt.1 share/man/man1/vkt-logger-sim.1 \
      share/man/man3/VKT_API.3 share/man/man3/vktl.3 share/bash-completion/completions/vkt; do
    [ -f "$root/$file" ] || fail "no $file in $root"
  done
done
"$dir/prefix/bin/vkt" --version >/dev/null || fail "the installed vkt does not run"
echo ok
