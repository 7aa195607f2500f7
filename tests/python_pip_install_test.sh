#!/bin/sh
# python_pip_install_test.sh SOURCE LIBRARY SIM VERSION: `pip install ./python`
# into a new virtual environment of Debian's python3, without a package index
# (the build backend is in the folder), as a user would; the installed
# package carries py.typed and its metadata, mypy --strict checks the
# example client against it, and the example, run outside the source tree
# with VKT_API_LIBRARY naming the built library, downloads every recording
# of three emulated loggers byte-exact against mcopy's copies, each into a
# file of its own also where the third logger stores two under one name.
set -eu
src=$1 lib=$2 sim=$3 version=$4
. "$src/scripts/emulator.sh"
. "$src/tests/support/same_name_volume.sh"
work=$(mktemp -d /tmp/vkt-pip-XXXXXX)
emulator_at_exit 'rm -rf "$work"'
fail() { echo "FAIL: $*"; exit 1; }

# Debian's python3, not one of PATH's (a pyenv shim); pip without the
# user's configuration; no byte code left in the source tree by the backend.
/usr/bin/python3 -m venv "$work/venv"
export PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH PYTHONHOME
cd "$work"
"$work/venv/bin/python" -m pip --isolated --disable-pip-version-check install --no-index "$src/python" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install ./python"; }
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
for file in vkt_api/__init__.py vkt_api/_library.py vkt_api/py.typed "vkt_api-$version.dist-info/METADATA" \
    "vkt_api-$version.dist-info/RECORD" "vkt_api-$version.dist-info/LICENSE"; do
  [ -f "$site/$file" ] || fail "pip installed no $file"
done
[ "$("$work/venv/bin/python" -m pip --isolated show vkt-api | sed -n 's/^Version: //p')" = "$version" ] ||
  fail "pip show vkt-api does not say $version"
grep -qx "License: MIT" "$site/vkt_api-$version.dist-info/METADATA" || fail "METADATA names no MIT licence"

# mypy finds the installed package's types only through its py.typed.
mypy --strict --no-incremental --python-executable "$work/venv/bin/python" "$src/examples/python_download_all.py" ||
  fail "mypy --strict on the example against the installed package"

export EZUSB_DEVICE_DIR="$work/dev" VKT_DEVICES=socket VKT_API_LIBRARY="$lib"
for slot in 0 1; do
  "$sim" --recording $((300000 + slot * 70001)) --recording 5000 --write-image "$work/volume$slot.img" >/dev/null
  emulator_start "$sim" --dir "$work/dev" --slot $slot --image "$work/volume$slot.img" --cow
done
mkdir "$work/expected"
same_name_volume "$sim" "$work/volume2.img" "$work/expected"
emulator_start "$sim" --dir "$work/dev" --slot 2 --image "$work/volume2.img" --cow
mkdir "$work/out"
[ "$("$work/venv/bin/python" -c 'import vkt_api; print(vkt_api.__file__)')" = "$site/vkt_api/__init__.py" ] ||
  fail "vkt_api is not imported from the virtual environment"
"$work/venv/bin/python" "$src/examples/python_download_all.py" "$work/out" >"$work/example.out" 2>"$work/example.err" ||
  { cat "$work/example.out" "$work/example.err"; fail "the example failed"; }
cat "$work/example.out"
grep -q "Ezusb-1_RC000020.VKT: 100 % (5000 of 5000 bytes)" "$work/example.err" || fail "no progress shown"
[ "$(ls -A "$work/out" | wc -l)" = 8 ] || fail "not 8 files in the folder: $(ls -A "$work/out")"
for slot in 0 1; do
  for name in RC000010.VKT RC000020.VKT; do
    MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/volume$slot.img@@1M" "::$name" "$work/mcopy"
    cmp "$work/out/Ezusb-${slot}_$name" "$work/mcopy" || fail "Ezusb-${slot}_$name differs"
  done
done
for pair in RC00001_.VKT=1 RC00001_-2.VKT=2 RC000030.VKT=3 RC000030-2.VKT=4; do
  cmp "$work/out/Ezusb-2_${pair%=*}" "$work/expected/${pair#*=}.bin" || fail "Ezusb-2_${pair%=*} is not recording ${pair#*=}"
done
grep -qF "Ezusb-2: recording 4 is stored as RC000030.VKT, as an earlier one is: into $work/out/Ezusb-2_RC000030-2.VKT" \
  "$work/example.err" || fail "the numbered name is not said: $(cat "$work/example.err")"
echo "pip install ./python: installed with py.typed and metadata; the example downloaded 8 recordings byte-exact"
