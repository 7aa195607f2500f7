#!/bin/bash
# The manual pages and the bash completion say what the programs say. From
# the built vkt and vkt-logger-sim: every command of 'vkt --help' is a
# subsection of vkt(1)'s COMMANDS and every option of 'vkt COMMAND --help'
# an entry there, every option of 'vkt --help' an entry of its OPTIONS, every
# option of 'vkt-logger-sim --help' an entry of its OPTIONS sections, and
# the other way round; VKT_API(3) names every export of VKT_API.h; every page
# renders without a warning. The completion, driven in bash as the shell
# drives it, offers exactly those commands and options where vkt takes them,
# and vkt accepts each where it is offered.
# man_pages_test.sh VKT SIM SOURCE_DIR [SIM_USB: ON when the emulator serves --usb]
set -eu
vkt=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
sim=$2
source_dir=$3
sim_usb=${4:-ON}
pages=$source_dir/packaging/man
completion=$source_dir/packaging/completion/vkt
. "$source_dir/scripts/emulator.sh"
dir=$(mktemp -d)
emulator_at_exit 'rm -rf "$dir"'
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export LC_ALL=C.UTF-8 MANWIDTH=80 EZUSB_DEVICE_DIR="$dir/dev" XDG_RUNTIME_DIR="$dir" VKT_DEVICES=socket

# The options a help text lists: its lines "  -x, --name VALUE   text",
# up to the text. With "values": those followed by a VALUE in capitals.
help_options() {
  awk -v values="${1:-}" '/^  -/ {
      sub(/^  /, ""); sub(/   *[^ ].*$/, ""); n = split($0, w, /[ ,]+/)
      for (i = 1; i <= n; i++)
        if (w[i] ~ /^--?[A-Za-z][A-Za-z0-9-]*$/ && (values == "" || w[i + 1] ~ /^[A-Z][A-Z_]*$/)) print w[i]
    }' | sort -u
}
help_commands() { sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' | sort -u; }

# A page's entries, from its source: "SCOPE WORD" for the options in the
# tags of .TP entries, SCOPE the command of the .SS subsection in COMMANDS,
# "global" in a section whose name ends in OPTIONS; "command NAME" for each
# subsection of COMMANDS.
page_entries() {
  awk '
    /^\.SH/ { section = $0; sub(/^\.SH +/, "", section); gsub(/"/, "", section); command = ""; tag = 0; next }
    /^\.SS/ { if (section == "COMMANDS") { command = $2; print "command", command }; next }
    /^\.TP/ { tag = 1; next }
    tag {
      tag = 0
      scope = section == "COMMANDS" ? command : (section ~ /OPTIONS$/ ? "global" : "")
      if (scope == "") next
      line = $0; gsub(/\\f[BIRP]/, "", line); gsub(/\\-/, "-", line); gsub(/"/, " ", line); sub(/^\.[A-Z]+ /, "", line)
      n = split(line, w, /[ ,]+/)
      for (i = 1; i <= n; i++) if (w[i] ~ /^--?[A-Za-z][A-Za-z0-9-]*$/) print scope, w[i]
    }' "$1" | sort -u
}
page_words() { awk -v scope="$2" '$1 == scope { print $2 }' <<<"$1" | sort -u; }

# same WHAT EXPECTED(--help) ACTUAL(page or completion) WHERE
same() {
  local word
  for word in $(comm -23 <(echo "$2") <(echo "$3")); do fail "$1: '$word' is in the help but not in $4"; done
  for word in $(comm -13 <(echo "$2") <(echo "$3")); do fail "$1: '$word' is in $4 but not in the help"; done
}

# ---- The pages render without warnings.
for page in "$pages"/*.[1-8]; do
  out=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$out" ] || fail "groff -ww warns on $(basename "$page"): $out"
  out=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed on $page"
  [ -z "$out" ] || fail "man --warnings warns on $(basename "$page"): $out"
  # An option's dash is \- (a minus sign), not a hyphen: no word in the
  # text starts with a bare -.
  grep -n -- '\(^\|[ "([]\)-[-A-Za-z]' "$page" | grep -v '^[0-9]*:\.\\"' >"$dir/hyphens" &&
    fail "$(basename "$page"): a word starts with - instead of \\-: $(cat "$dir/hyphens")"
done

# ---- vkt(1) against vkt --help and vkt COMMAND --help.
help=$("$vkt" --help)
commands=$(help_commands <<<"$help")
[ "$(wc -l <<<"$commands")" -ge 10 ] || fail "vkt --help lists no commands: $help"
entries=$(page_entries "$pages/vkt.1")
same "vkt commands" "$commands" "$(page_words "$entries" command)" "vkt(1)'s COMMANDS"
same "vkt options" "$(help_options <<<"$help")" "$(page_words "$entries" global)" "vkt(1)'s OPTIONS"
for command in $commands; do
  same "vkt $command" "$("$vkt" "$command" --help | help_options)" "$(page_words "$entries" "$command")" \
    "vkt(1)'s COMMANDS, $command"
done

# ---- vkt-logger-sim(1) against vkt-logger-sim --help. --usb is there only
# in a build with umockdev.
options=$(page_words "$(page_entries "$pages/vkt-logger-sim.1")" global)
[ "$sim_usb" = ON ] || options=$(grep -vx -- --usb <<<"$options")
same "vkt-logger-sim options" "$("$sim" --help | help_options)" "$options" "vkt-logger-sim(1)'s OPTIONS"

# ---- VKT_API(3): an entry for every export.
tags=$(awk '/^\.TP/ { getline; print }' "$pages/VKT_API.3")
for export in $(sed -n 's/.*VKT_CALL \([A-Za-z_0-9]*\)(.*/\1/p' "$source_dir/api/include/VKT_API.h"); do
  grep -qw "$export" <<<"$tags" || fail "VKT_API(3) has no entry for $export"
done

# ---- The completion, driven as bash drives it.
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  fail "bash-completion is not installed (sh scripts/setup.sh test installs it)"
  exit 1
fi
# shellcheck disable=SC1091
# bash-completion's helpers are written for neither errexit nor nounset.
set +eu
. /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
. "$completion"

# offered WORD...: what completing the last WORD offers after "vkt WORD...",
# one a line, sorted.
offered() {
  COMP_WORDS=("$vkt" "$@")
  COMP_CWORD=$#
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vkt "$vkt" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sed 's|/$||' | sort -u
}
# accepted WORD...: vkt takes the words up to the usage check (exit 0).
accepted() { (cd "$dir" && "$vkt" "$@" >/dev/null 2>&1); }

global=$(help_options <<<"$help")
global_values=$(help_options values <<<"$help")
same "completion: vkt ''" "$commands" "$(offered '')" "the completion"
same "completion: vkt -" "$global" "$(offered -)" "the completion"
same "completion: vkt --log --wait 3 -" "$global" "$(offered --log --wait 3 -)" "the completion"
same "completion: vkt --device Ezusb-1 ''" "$commands" "$(offered --device Ezusb-1 '')" "the completion"
same "completion: vkt -- ''" "$commands" "$(offered -- '')" "the completion"
same "completion: vkt help ''" "$commands" "$(offered help '')" "the completion"
for option in $(offered -); do
  value=()
  grep -qx -- "$option" <<<"$global_values" && value=(1)
  accepted "$option" "${value[@]}" version --help || fail "vkt rejects '$option' before a command, where it is offered"
done
for option in --version -V --help -h -qV -hq; do
  [ -z "$(offered "$option" '')" ] || fail "completion: vkt $option '' offers words after an option that ends the run"
done
# The probe tells: an option of a command before the command is refused.
accepted --yes erase --help && fail "vkt took --yes before the command; the acceptance probe cannot tell"

for command in $commands; do
  options=$("$vkt" "$command" --help | help_options)
  values=$("$vkt" "$command" --help | help_options values)
  same "completion: vkt $command -" "$(printf '%s\n' "$options" --help -h | sed '/^$/d' | sort -u)" "$(offered "$command" -)" \
    "the completion (its options and --help, -h)"
  for option in $(offered "$command" -); do
    value=()
    grep -qx -- "$option" <<<"$values" && value=(1)
    accepted "$command" "$option" "${value[@]}" --help || fail "vkt rejects '$option' after '$command', where it is offered"
  done
  [ -z "$(offered "$command" -- -)" ] || fail "completion: vkt $command -- - offers options after --"
done

# Arguments: a file after 'download N', a folder after -d, nothing else.
mkdir "$dir/folder" "$dir/folder/sub"
: >"$dir/folder/file.bin"
cases="download 2 $dir/folder/|$dir/folder/file.bin $dir/folder/sub
download -d $dir/folder/|$dir/folder/sub
download --dir $dir/folder/|$dir/folder/sub
download -qd $dir/folder/|$dir/folder/sub
download -nqd $dir/folder/|$dir/folder/sub
download -d$dir/folder 1 ''|
download -qd$dir/folder 1 ''|
download --dir=$dir/folder 1 ''|
download -q 2 $dir/folder/f|$dir/folder/file.bin
download --resume 2 $dir/folder/f|$dir/folder/file.bin
download -d $dir/folder 1 ''|
download 2 two.bin ''|
list ''|
count ''|"
while IFS='|' read -r words expected; do
  # shellcheck disable=SC2086
  eval "set -- $words"
  got=$(offered "$@" | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$expected" ] || fail "completion: vkt $words offers '$got', not '$expected'"
done <<<"$cases"

# --device: the names 'vkt devices' lists, and all.
emulator_start "$sim" --dir "$dir/dev" --slot 1 --no-recordings
same "completion: vkt --device ''" "$(printf '%s\n' Ezusb-1 all)" "$(offered --device '')" "the completion"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo ok
