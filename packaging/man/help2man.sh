#!/bin/sh
# help2man.sh PROGRAM OUTPUT VERSION "SHORT DESCRIPTION" [commands]: writes
# PROGRAM's manual page from its --help with help2man, so the page says what
# the program says. With "commands" the program's --help lists commands
# under "commands:", and each one's own --help (PROGRAM COMMAND --help) is
# added as a subsection of COMMAND DETAILS. The sections of NAME.h2m beside
# this script (exit codes, files, examples), where there is one, are added
# as they are written. Runs at build time against the built program.
set -eu
program=$1
output=$2
version=$3
name=$4
mode=${5:-}
dir=$(dirname "$output")
mkdir -p "$dir"
include="$output.h2m"
: >"$include"
# help2man takes a synopsis from "Usage:"; ours say "usage:". It runs the
# program under its own name, so the wrapper has that name.
wrapper="$output.wrap/$(basename "$program")"
mkdir -p "$(dirname "$wrapper")"
printf '#!/bin/sh\n"%s" "$@" | sed "s/^usage:/Usage:/"\n' "$program" >"$wrapper"
chmod +x "$wrapper"
if [ "$mode" = commands ]; then
  commands=$("$program" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p')
  [ -n "$commands" ] || { echo "help2man.sh: no commands in '$program --help'" >&2; exit 1; }
  echo "[COMMAND DETAILS]" >>"$include"
  for command in $commands; do
    printf '.SS %s\n.nf\n' "$command" >>"$include"
    # Preformatted as the program prints it; roff's escapes and control
    # characters at a line's start made literal.
    "$program" "$command" --help | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" >>"$include"
    printf '.fi\n' >>"$include"
  done
fi
sections="$(dirname "$0")/$(basename "$program" .exe).h2m"
[ ! -f "$sections" ] || cat "$sections" >>"$include"
set -- --no-info --no-discard-stderr --version-string="$version" --name="$name" \
  --section=1 --source="VKT_API $version" --manual="User Commands" --output="$output.tmp"
[ ! -s "$include" ] || set -- "$@" --include="$include"
help2man "$@" "$wrapper"
rm -rf "$include" "$output.wrap"
mv "$output.tmp" "$output"
