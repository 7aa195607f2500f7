# emulator.sh: the emulated logger for scripts and shell tests. Sourced:
#
#   . scripts/emulator.sh
#   emulator_at_exit 'rm -rf "$dir"'         # more to do at exit (optional)
#   emulator_start build/emulator/vkt-logger-sim --dir "$dir/dev" [OPTIONS...]
#   ...                                      # $emulator_pid, $emulator_line
#   emulator_stop                            # SIGTERM; its exit status
#
# emulator_start waits for the emulator's "ready" line at most
# $EMULATOR_TIMEOUT seconds (default 20: a sanitizer build on a busy machine
# takes a few); on a time-out or an early end it says so on stderr, with what
# the emulator printed, and returns 1. Its standard output is kept in the
# file $emulator_output. Whatever way the shell ends (the end of the script,
# a failed command under set -e, exit, SIGINT, SIGTERM, SIGHUP), every
# emulator still running is stopped and waited for, then the commands given
# to emulator_at_exit run. A script sourcing this sets no EXIT trap of its
# own.

emulator_pid=""
emulator_line=""
emulator_output=""
_emulator_pids=""
_emulator_count=0
_emulator_at_exit=""
_emulator_dir=$(mktemp -d "${TMPDIR:-/tmp}/vkt-emulator.XXXXXX")

# emulator_at_exit COMMAND: runs COMMAND (shell text) at exit, after the
# emulators have ended; in the order given.
emulator_at_exit() {
  _emulator_at_exit="$_emulator_at_exit
$1"
}

# _emulator_end PID: SIGTERM, and SIGKILL when it has not ended within 5 s.
_emulator_end() {
  kill -TERM "$1" 2>/dev/null || return 0
  _emulator_i=0
  while kill -0 "$1" 2>/dev/null && [ $_emulator_i -lt 100 ]; do
    sleep 0.05
    _emulator_i=$((_emulator_i + 1))
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

_emulator_exit() {
  _emulator_rc=$?
  trap - EXIT INT TERM HUP
  for _emulator_p in $_emulator_pids; do
    _emulator_end "$_emulator_p"
  done
  _emulator_pids=""
  eval "$_emulator_at_exit" || true
  rm -rf "$_emulator_dir"
  exit $_emulator_rc
}
trap _emulator_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# emulator_start PROGRAM [OPTIONS...]: starts the emulator and waits for its
# "ready" line.
emulator_start() {
  _emulator_count=$((_emulator_count + 1))
  emulator_output="$_emulator_dir/output.$_emulator_count"
  : >"$emulator_output"
  "$@" >"$emulator_output" &
  emulator_pid=$!
  _emulator_pids="$_emulator_pids $emulator_pid"
  _emulator_steps=$(( ${EMULATOR_TIMEOUT:-20} * 20 ))
  _emulator_i=0
  while :; do
    emulator_line=$(grep -m 1 ready "$emulator_output" || true)
    [ -z "$emulator_line" ] || return 0
    if ! kill -0 "$emulator_pid" 2>/dev/null; then
      _emulator_rc=0
      wait "$emulator_pid" || _emulator_rc=$?
      _emulator_forget "$emulator_pid"
      echo "emulator: '$*' ended with exit code $_emulator_rc before it was ready" >&2
      cat "$emulator_output" >&2
      return 1
    fi
    _emulator_i=$((_emulator_i + 1))
    if [ $_emulator_i -gt $_emulator_steps ]; then
      _emulator_end "$emulator_pid"
      _emulator_forget "$emulator_pid"
      echo "emulator: '$*' not ready within ${EMULATOR_TIMEOUT:-20} s" >&2
      cat "$emulator_output" >&2
      return 1
    fi
    sleep 0.05
  done
}

_emulator_forget() {
  _emulator_rest=""
  for _emulator_p in $_emulator_pids; do
    [ "$_emulator_p" = "$1" ] || _emulator_rest="$_emulator_rest $_emulator_p"
  done
  _emulator_pids=$_emulator_rest
  [ "$emulator_pid" != "$1" ] || emulator_pid=""
}

# emulator_stop [PID]: ends the emulator (the last started unless PID is
# given) with SIGTERM, as Ctrl-C would, and returns its exit status.
emulator_stop() {
  _emulator_p=${1:-$emulator_pid}
  kill -TERM "$_emulator_p"
  _emulator_rc=0
  wait "$_emulator_p" || _emulator_rc=$?
  _emulator_forget "$_emulator_p"
  return $_emulator_rc
}
