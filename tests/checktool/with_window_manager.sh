#!/bin/sh
# with_window_manager.sh PROGRAM ARGS...: runs PROGRAM on an Xvfb display of
# its own with twm framing its windows; exit 77 (skipped) without them.
set -u
command -v Xvfb >/dev/null 2>&1 && command -v twm >/dev/null 2>&1 || { echo "no Xvfb or twm"; exit 77; }
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $twm $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb gave no display within 30 s"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
# Windows go where the program puts them, without asking the user; the
# server's built-in font serves every text of twm's.
printf 'RandomPlacement\nUsePPosition "on"\n' > "$work/twmrc"
for item in TitleFont ResizeFont MenuFont IconFont IconManagerFont; do echo "$item \"fixed\"" >> "$work/twmrc"; done
twm -f "$work/twmrc" >/dev/null 2>&1 &
twm=$!
sleep 0.5
"$@"
