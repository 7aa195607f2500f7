#!/bin/sh
# windows.sh [DIR]: cross-builds VKT_API.dll, vkt.exe, the GUIs VKTTestAPI.exe
# and LoggerDemo.exe and the Windows checks for 64-bit and 32-bit Windows with
# mingw-w64 (DIR/win64, DIR/win32; DIR is build-windows unless given), checks
# the export table, the imports and the version resource of both DLLs and the
# GUIs' imports with objdump, runs the checks under Wine (the GUIs on an Xvfb
# display) for each architecture that Wine can run here, writes the GUIs'
# screenshots as PNG files into DIR/shots, and leaves the bundle for Windows
# users as DIR/VKT_API-windows-x64.zip and DIR/VKT_API-windows-x86.zip.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A Wine prefix of our own, made once per build folder; no Mono or Gecko
# installers, no debug chatter.
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done

wine_started=no
start_wine() {
  case $wine_started in
    yes) return 0 ;;
    failed) return 1 ;;
  esac
  wine_started=failed
  if [ -z "$wine" ]; then
    echo "SKIPPED: Wine is not installed, so no Windows program runs here (scripts/setup.sh installs it)"
    return 1
  fi
  start=$(date +%s)
  # A prefix holds what the Wine that made it could run: one made before
  # Wine's 32-bit part was installed never runs 32-bit programs. It is made
  # anew when the installed Wine is not the one that made it.
  made_by=$(dpkg-query -W -f='${binary:Package} ${Version}\n' wine64 wine32:i386 2>/dev/null || true)
  if [ -d "$WINEPREFIX" ] && [ "$(cat "$out/wineprefix.made-by" 2>/dev/null || true)" != "$made_by" ]; then
    echo "The Wine prefix was made by another Wine: making it anew"
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
  if ! timeout 300 "$wine" wineboot -i >"$out/wineboot.log" 2>&1; then
    echo "SKIPPED: Wine cannot start here (wineboot failed; see $out/wineboot.log)"
    return 1
  fi
  printf '%s\n' "$made_by" >"$out/wineprefix.made-by"
  # Wine's own fonts (MS Sans Serif, Tahoma for "MS Shell Dlg", Marlett for
  # the caption buttons) in the prefix, where Wine looks for them.
  if [ -d /usr/share/wine/fonts ]; then
    cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  fi
  # An X display without a screen for the GUI checks.
  xvfb_pid=""
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
    : > "$out/xvfb.display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/xvfb.display" >"$out/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 300); do [ -s "$out/xvfb.display" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n 1 "$out/xvfb.display")"
  fi
  [ -n "${DISPLAY:-}" ] || echo "NOTE: no X display and no Xvfb: the GUI checks will fail (scripts/setup.sh installs xvfb)"
  # Keep the server and Wine's own services running between the checks. The
  # services start here, with no pipe of ctest's as their output, so that
  # ctest does not wait for them at the end of the first check.
  trap 'wineserver -k 2>/dev/null || true; [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true' EXIT
  wineserver -p 300 2>/dev/null || true
  timeout 120 "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  echo "Wine prefix ready in $(( $(date +%s) - start )) s"
  wine_started=yes
}

for arch in x86_64 i686; do
  case $arch in
    x86_64) dir="$out/win64" ;;
    i686) dir="$out/win32" ;;
  esac
  echo "== Windows cross build ($arch) =="
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" >/dev/null
  cmake --build "$dir" -j2
  sh "$root/windows/check_pe.sh" "$arch-w64-mingw32-objdump" "$dir/bin/VKT_API.dll" \
    "$root/api/include/VKT_API.h" "$dir/bin/vkt.exe" "$dir/bin/dll_smoke.exe"
  sh "$root/windows/check_gui_pe.sh" "$arch-w64-mingw32-objdump" "$dir/bin/LoggerDemo.exe" "$dir/bin/VKTTestAPI.exe"
  [ -f "$dir/api/VKT_API.lib" ] || { echo "FAIL: no import library $dir/api/VKT_API.lib"; exit 1; }
  sh "$root/windows/bundle.sh" "$root" "$dir" "$out" "$arch"

  echo "== Windows checks under Wine ($arch) =="
  if ! start_wine; then continue; fi
  # Wine runs only what the kernel can run: 32-bit programs need a 32-bit
  # Wine (Debian's wine32) and a kernel that executes 32-bit code.
  if ! sh "$root/windows/wine_probe.sh" "$wine" "$dir" >"$dir/wine-probe.log"; then
    why=$(cat "$dir/wine-probe.log")
    # Wine starts a 32-bit program through its 32-bit loader: where that
    # loader does not start at all, the kernel runs no 32-bit code.
    loader32=/usr/lib/wine/wine
    if [ "$arch" = i686 ] && [ -x "$loader32" ] && ! "$loader32" --version >/dev/null 2>"$dir/wine32.err"; then
      why="$why; Wine's 32-bit loader does not start: $(tr '\n' ' ' <"$dir/wine32.err")"
      ! grep -q 'Exec format error' "$dir/wine32.err" || why="$why(this kernel runs no 32-bit programs)"
    elif [ "$arch" = i686 ] && [ ! -x "$loader32" ]; then
      why="$why; Wine's 32-bit part (Debian's wine32:i386) is not installed"
    fi
    echo "SKIPPED: Wine cannot run $arch programs here; only the DLL's exports, imports and version"
    echo "resource and the programs' imports were checked ($why)"
    continue
  fi
  (cd "$dir" && ctest --output-on-failure)
  # The windows as Wine drew them.
  mkdir -p "$out/shots"
  for bmp in "$dir"/windows/gui/shots/*.bmp; do
    [ -f "$bmp" ] || continue
    python3 "$root/windows/bmp_to_png.py" "$bmp" "$out/shots/$(basename "$bmp" .bmp)_wine.png"
  done
done
echo "Windows builds checked"
