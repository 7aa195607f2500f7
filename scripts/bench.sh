#!/bin/sh
# Download benchmark (not a test): every figure with its goal beside it and
# "met" or "NOT MET", and a summary of the goals at the end.
#
#   sh scripts/bench.sh          # the full run: 10-15 minutes on 2 cores,
#                                # about 20 GiB free in /tmp for the 8 GiB case
#   sh scripts/bench.sh quick    # smaller sizes and fewer rounds: 2-3 minutes
#
# - a recording through the emulator's USB 2.0 link model: the share of the
#   wire ceiling, the library's CPU share of the wall time and its CPU time
#   per transfer; beside it the same figures of the device link alone (a host
#   and a device that do nothing but wait for each other), the floor that
#   this machine's wake-ups set under them;
# - unthrottled, alternated with mcopy on the same volume (1 GiB in one file
#   and 8 GiB as a size run; quick: 256 MiB and 1 GiB), and the peak resident
#   memory of both sizes;
# - unthrottled, alternated with the first download design: its tree (commit
#   $VKT_BENCH_OLD_COMMIT) is taken out of git and built once into
#   $VKT_BENCH_OLD_DIR (default /tmp/vkt-bench-old-COMMIT), or
#   VKT_BENCH_OLD_BUILD names a build directory of an older tree to use;
# - a download beside a program that lists the recordings in a tight loop;
# - the handles' download (vktl.h) through the link model: two loggers at once
#   against one alone, and a download resumed half-way against a whole one;
# - the cost of the device lock when nobody else wants the device.
set -eu
cd "$(dirname "$0")/.."
mode=${1:-full}
case $mode in
  full | quick) ;;
  *) echo "usage: sh scripts/bench.sh [quick]" >&2; exit 2 ;;
esac
sh scripts/setup.sh
sh scripts/build.sh build -- download_bench handle_bench vkt-logger-sim lock_bench link_floor

MiB=1048576
if [ "$mode" = quick ]; then
  linked=$((64 * MiB)) small=$((256 * MiB)) large=$((1024 * MiB)) rounds=3 fair=$((16 * MiB)) fair_rounds=1
  layout=single layout_title="in one file"
else
  linked=$((256 * MiB)) small=$((1024 * MiB)) large=$((8192 * MiB)) rounds=5 fair=$((64 * MiB)) fair_rounds=3
  layout=run layout_title="as a size run of 0xFFFF0000-byte pieces"
fi
logs=$(mktemp -d /tmp/vkt-bench-logs-XXXXXX)
trap 'rm -rf "$logs"' EXIT
step() {  # step NAME TITLE ARGS...: one benchmark, its output kept
  name=$1 title=$2
  shift 2
  echo "== $title =="
  build/bench/download_bench "$@" >"$logs/$name" 2>&1 || echo "(download_bench $1 ended with an error)" >>"$logs/$name"
  cat "$logs/$name"
}

step linked "$((linked / MiB)) MiB through the USB 2.0 link model" linked $linked
echo "== the device link alone, the same transfers without the library =="
build/bench/link_floor $((linked / 56320)) | tee "$logs/floor"
step small "$((small / MiB)) MiB in one file, unthrottled, against mcopy" unthrottled $small single $rounds
step large "$((large / MiB)) MiB $layout_title, unthrottled, against mcopy" unthrottled $large $layout $rounds

old_commit=${VKT_BENCH_OLD_COMMIT:-72374c0}
old_build=${VKT_BENCH_OLD_BUILD:-}
if [ -z "$old_build" ]; then
  old_dir=${VKT_BENCH_OLD_DIR:-/tmp/vkt-bench-old-$old_commit}
  old_build=$old_dir/build
  if [ ! -x "$old_build/emulator/vkt-logger-sim" ] || [ ! -e "$old_build/api/libVKT_API.so" ]; then
    echo "== building the first download design ($old_commit) in $old_dir =="
    if git cat-file -e "$old_commit^{commit}" 2>/dev/null; then
      rm -rf "$old_dir" && mkdir -p "$old_dir"
      git archive "$old_commit" | tar -x -C "$old_dir"
      if ! { cmake -S "$old_dir" -B "$old_build" -G Ninja -DBUILD_TESTING=OFF -DVKT_BUILD_GUI=OFF &&
             cmake --build "$old_build" --target VKT_API vkt-logger-sim; } >"$logs/old-build" 2>&1; then
        tail -20 "$logs/old-build"
        echo "(the older tree did not build)"
      fi
    else
      echo "(commit $old_commit is not in this repository: no comparison)"
    fi
  fi
fi
if [ -x "$old_build/emulator/vkt-logger-sim" ]; then
  step compare "$((small / MiB)) MiB unthrottled, this build against the first download design" \
    compare "$old_build" $small $rounds
fi

step fair "$((fair / MiB)) MiB through the USB 2.0 link model, alone and beside a tight-loop lister" \
  fair $fair $fair_rounds
handles() {  # handles NAME TITLE ARGS...: one handle_bench run, its output kept
  name=$1 title=$2
  shift 2
  echo "== $title =="
  build/bench/handle_bench "$@" >"$logs/$name" 2>&1 || echo "(handle_bench $1 ended with an error)" >>"$logs/$name"
  cat "$logs/$name"
}
handles parallel "$((linked / MiB)) MiB from each of two loggers at once through the link model (handles)" \
  parallel $linked
handles resume "$((linked / 2 / MiB)) MiB resumed half-way, against a whole download (handles)" resume $((linked / 2))
echo "== the device lock, uncontended =="
build/bench/lock_bench || echo "(lock_bench ended with an error)"

peak() { awk '/^peak resident/ { print $3 }' "$logs/$1"; }
rss_small=$(peak small) rss_large=$(peak large)
echo
echo "== goals ($mode run, $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)) =="
grep -h "goal" "$logs/linked" | sed 's/^/linked:       /'
sed -n 's/^wall .*: \(.* of the ceiling\).*/\1/p; s/^host CPU .*, \(.* a transfer\)/\1/p' "$logs/floor" |
  paste -sd, - | sed 's/^/link alone:   /; s/,/, /'
grep -h "goal" "$logs/small" | sed "s/^/$((small / MiB)) MiB:     /"
grep -h "goal" "$logs/large" | sed "s/^/$((large / MiB)) MiB:    /"
if [ -e "$logs/compare" ]; then
  grep -h "goal" "$logs/compare" | sed 's/^/first design: /'
else
  echo "first design: not measured"
fi
if [ -n "$rss_small" ] && [ -n "$rss_large" ]; then
  diff=$((rss_large - rss_small))
  verdict="NOT MET"
  [ ${diff#-} -le 1024 ] && verdict=met
  echo "peak resident: $rss_small KiB at $((small / MiB)) MiB, $rss_large KiB at $((large / MiB)) MiB, $diff KiB more (goal: at most 1024 KiB) $verdict"
else
  echo "peak resident: not measured"
fi
grep -h "goal" "$logs/fair" | sed 's/^/fairness:     /'
grep -h "goal" "$logs/parallel" | sed 's/^/two loggers:  /'
grep -h "goal" "$logs/resume" | sed 's/^/resumed:      /'
