#!/bin/bash
# A fatal error on a named worker thread (the test switch
# VL_TEST_CRASH_THREAD=1) leaves one crash record naming that thread in the
# day's crash log of the application home folder, and the banner on
# standard error; so does a set-up step that returns an error, on the main
# thread.
#   crash_thread.sh <velmora binary>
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
export VL_DATA_DIR="$WORK/data-dir"

VL_TEST_CRASH_THREAD=1 timeout 60 "$BIN" >"$WORK/run.out" 2>"$WORK/run.err"
rc=$?
[[ $rc != 124 ]] || fail "the program kept running"
[[ $rc != 0 ]] || fail "the program ended with status 0"
grep -qF "===== Velmora 崩溃 =====" "$WORK/run.err" || fail "no crash banner: $(tail -5 "$WORK/run.err")"
log="$APP_HOME/crash/crash-$(date +%Y%m%d).log"
[[ -f "$log" ]] || fail "no crash log $log"
[[ $(grep -c -F -- "---------- 崩溃记录 ----------" "$log") == 1 ]] || fail "not exactly one record"
grep -qF "线程: vl-test-crash" "$log" || fail "the record does not name the thread: $(cat "$log")"
grep -qF "信息: VL_TEST_CRASH_THREAD: 测试线程按要求抛出的异常" "$log" || fail "the record lacks the message"
grep -qF "版本: 3.5.3" "$log" || fail "the record lacks the version"

# A set-up step that fails without telling the user (the data directory
# cannot be created: its parent is a file) is a fatal error of the main
# thread, recorded like any other.
rm -rf "$APP_HOME/crash"
: >"$WORK/a-file"
VL_DATA_DIR="$WORK/a-file/data" timeout 60 "$BIN" >"$WORK/setup.out" 2>"$WORK/setup.err"
rc=$?
[[ $rc != 124 && $rc != 0 ]] || fail "a failed set-up step ended with $rc"
[[ -f "$log" ]] || fail "the failed set-up step left no crash log"
grep -qF "线程: main" "$log" || fail "the set-up failure is not recorded for the main thread"
grep -qF "error encountered during the set-up step: " "$log" ||
    fail "the record lacks the shell's message: $(cat "$log")"
grep -qF "Not a directory" "$log" || fail "the record lacks the set-up step's error"

# Without the switch nothing fails: the program runs until it is told to
# end, ends the way a terminated program does, and records nothing.
unset VL_TEST_CRASH_THREAD
rm -rf "$APP_HOME/crash"
start_app normal
trap stop_app EXIT
wait_started normal
kill -0 "$APP_PID" 2>/dev/null || fail "the program ended without the switch"
kill "$APP_PID"
wait "$APP_PID"
rc=$?
APP_PID=
[[ $rc == 0 || $rc == 143 ]] || fail "the program ended with $rc without the switch"
[[ ! -e "$APP_HOME/crash" ]] || fail "a crash was recorded without the switch: $(cat "$APP_HOME"/crash/*)"
echo "ok: crash in a named thread"
