#!/bin/bash
# A launch right after a crash starts the program instead of handing its
# files to the instance that is gone: after a kill -9 of a running instance,
# and while the instance lock is still held for a moment by a process that
# does not answer (a killed process keeps its lock until the kernel has torn
# it down). A lock held for good by a process that does not answer is still
# a running instance: the launch hands over and ends with code 0, silently.
#   relaunch.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$1" "$WORK"
    exit $?
fi
BIN=$2 WORK=$3
APP_HOME="$XDG_DATA_HOME/com.orvane.vl"
LOCK="$APP_HOME/default.lock"
HOLDER=
trap 'stop_app; [[ -n "$HOLDER" ]] && kill "$HOLDER" 2>/dev/null' EXIT
export VL_DATA_DIR="$WORK/data-dir"

start_app first
wait_started first
kill -9 "$APP_PID"
wait "$APP_PID" 2>/dev/null
APP_PID=
start_app after_kill
wait_started after_kill
stop_app

lock_held() { ! flock -n -x "$LOCK" true; }

# Holds the lock as one process (the shell becomes the sleep, with the
# lock's descriptor) for the given number of seconds.
hold_lock() { (exec 9>"$LOCK" && flock -x 9 && exec sleep "$1") & }

# A holder without a window or a socket that lets go after two seconds.
hold_lock 2
HOLDER=$!
wait_for 10 lock_held || fail "the stand-in did not take the lock"
start_app while_held
wait_started while_held
stop_app
wait "$HOLDER" 2>/dev/null
HOLDER=

# A holder that keeps the lock: the launch hands its file over and ends.
hold_lock 120
HOLDER=$!
wait_for 10 lock_held || fail "the stand-in did not take the lock"
timeout 60 "$BIN" held.md >"$WORK/held.out" 2>"$WORK/held.err"
rc=$?
[[ $rc == 0 ]] || fail "the launch beside a held lock ended with $rc, not 0"
[[ ! -s "$WORK/held.out" && ! -s "$WORK/held.err" ]] ||
    fail "the launch beside a held lock wrote output: $(cat "$WORK/held.out" "$WORK/held.err")"
[[ "$(cat "$APP_HOME/deliver-md.txt")" == "held.md" ]] || fail "the file was not handed over"
echo "ok: relaunch"
