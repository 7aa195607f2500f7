#!/bin/sh
# bundle.sh ROOT BUILD OUT ARCH: the files a Windows user needs, as the folder
# OUT/VKT_API-windows-x64 (or -x86) and a zip of it beside.
set -eu
root=$1 build=$2 out=$3 arch=$4
case $arch in
  x86_64) name=VKT_API-windows-x64 ;;
  *) name=VKT_API-windows-x86 ;;
esac
dest="$out/$name"
rm -rf "$dest" "$dest.zip"
mkdir -p "$dest/include" "$dest/lib"
cp "$build/bin/VKT_API.dll" "$build/bin/vkt.exe" "$build/bin/VKTTestAPI.exe" "$build/bin/LoggerDemo.exe" "$dest/"
cp "$root/api/include/VKT_API.h" "$dest/include/"
cp "$root/api/win32/VKT_API.def" "$build/api/VKT_API.lib" "$dest/lib/"
# Windows line ends for Notepad.
sed 's/$/\r/' "$root/windows/README-Windows.txt" > "$dest/README.txt"
(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")
echo "bundle: $dest.zip ($(cd "$dest" && find . -type f | sort | tr '\n' ' '))"
