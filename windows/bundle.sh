#!/bin/sh
# bundle.sh ROOT BUILD OUT ARCH: the files a Windows user needs, as the folder
# OUT/VKT_API-windows-x64 (or -x86) and a zip of it beside: the DLL, vkt and
# the two GUI programs stripped of their debug information (kept apart in
# OUT/VKT_API-windows-x64-debug), both headers, the import library and .def,
# the Python package (python\, pip-installable, with a copy of the DLL in
# python\vkt_api where the package looks first), README.txt and LICENSE.txt.
set -eu
root=$1 build=$2 out=$3 arch=$4
case $arch in
  x86_64) name=VKT_API-windows-x64 ;;
  *) name=VKT_API-windows-x86 ;;
esac
dest="$out/$name"
rm -rf "$dest" "$dest.zip"
debug="$out/$name-debug"
rm -rf "$debug"
mkdir -p "$dest/include" "$dest/lib" "$debug"
programs="VKT_API.dll vkt.exe VKTTestAPI.exe LoggerDemo.exe"
for program in $programs; do cp "$build/bin/$program" "$dest/"; done
cp "$root/api/include/VKT_API.h" "$root/api/include/vktl.h" "$dest/include/"
cp "$root/api/win32/VKT_API.def" "$build/api/VKT_API.lib" "$dest/lib/"
# The binaries without their debug information, which stays beside the
# bundle (NAME.debug, found through each binary's debug link).
tools=$arch-w64-mingw32
for program in $programs; do
  "$tools-objcopy" --only-keep-debug "$dest/$program" "$debug/$program.debug"
  "$tools-strip" --strip-unneeded "$dest/$program"
  (cd "$debug" && "$tools-objcopy" --add-gnu-debuglink="$program.debug" "$dest/$program")
  if "$tools-objdump" -h "$dest/$program" | grep -q '\.debug_'; then
    echo "bundle: $program still carries debug sections" >&2
    exit 1
  fi
done
# The Python package as python/ of the source tree has it (pyproject.toml,
# its build backend, README.md, vkt_api/ with py.typed), the licence for
# its wheel, and the stripped DLL in vkt_api/, where the package finds it
# with PYTHONPATH=...\python and after pip install .\python (the wheel then
# carries it, tagged for the DLL's architecture).
mkdir -p "$dest/python/vkt_api"
cp "$root/python/pyproject.toml" "$root/python/vkt_build_backend.py" "$root/python/README.md" "$dest/python/"
cp "$root/LICENSE" "$dest/python/LICENSE"
cp "$root"/python/vkt_api/*.py "$root/python/vkt_api/py.typed" "$dest/python/vkt_api/"
cp "$dest/VKT_API.dll" "$dest/python/vkt_api/VKT_API.dll"
# Windows line ends for Notepad.
sed 's/$/\r/' "$root/windows/README-Windows.txt" > "$dest/README.txt"
sed 's/$/\r/' "$root/LICENSE" > "$dest/LICENSE.txt"
(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")

# The zip holds what README.txt names.
listing=$(cd "$out" && cmake -E tar tf "$name.zip")
for file in $programs include/VKT_API.h include/vktl.h lib/VKT_API.def lib/VKT_API.lib README.txt LICENSE.txt \
    python/pyproject.toml python/vkt_build_backend.py python/README.md python/LICENSE python/vkt_api/__init__.py \
    python/vkt_api/_library.py python/vkt_api/py.typed python/vkt_api/VKT_API.dll; do
  printf '%s\n' "$listing" | grep -qx "$name/$file" || { echo "bundle: $name.zip has no $file" >&2; exit 1; }
done
# Its Python folder builds the wheel that pip install .\python makes, with
# the DLL and tagged for its architecture.
case $arch in
  x86_64) tag=win_amd64 ;;
  *) tag=win32 ;;
esac
wheels=$(mktemp -d)
wheel=$(PYTHONDONTWRITEBYTECODE=1 python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import vkt_build_backend as b
print(b.build_wheel(sys.argv[2]))' "$dest/python" "$wheels")
[ "$wheel" = "vkt_api-$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$root/python/vkt_api/__init__.py")-py3-none-$tag.whl" ] ||
  { echo "bundle: the Python folder builds $wheel, not a $tag wheel" >&2; exit 1; }
python3 -c 'import sys, zipfile; names = zipfile.ZipFile(sys.argv[1]).namelist()
sys.exit(0 if {"vkt_api/VKT_API.dll", "vkt_api/py.typed", "vkt_api/__init__.py"} <= set(names) else 1)' \
  "$wheels/$wheel" || { echo "bundle: $wheel lacks the DLL, py.typed or the package" >&2; exit 1; }
rm -rf "$wheels"
echo "bundle: $dest.zip ($(cd "$dest" && find . -type f | sort | tr '\n' ' '))"
