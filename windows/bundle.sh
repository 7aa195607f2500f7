#!/bin/sh
# bundle.sh ROOT BUILD OUT ARCH: the files a Windows user needs, as the folder
# OUT/VKT_API-windows-x64 (or -x86) and a zip of it beside: the DLL, vkt and
# the two GUI programs stripped of their debug information (kept apart in
# OUT/VKT_API-windows-x64-debug), both headers, the import library and .def,
# README.txt and LICENSE.txt.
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
# Windows line ends for Notepad.
sed 's/$/\r/' "$root/windows/README-Windows.txt" > "$dest/README.txt"
sed 's/$/\r/' "$root/LICENSE" > "$dest/LICENSE.txt"
(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "bundle: $dest.zip ($(cd "$dest" && find . -type f | sort | tr '\n' ' '))"
