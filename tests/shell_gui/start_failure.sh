#!/bin/bash
# A shell that cannot be built: the banner on standard error, exit code 1,
# and the start-failure record in the day's crash log of the application
# home folder. Two causes: the test switch, and no X display at all.
#   start_failure.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"
BIN=$1

check_start_failure() {
    local cause=$1 reason=$2
    shift 2
    make_private_home
    env -u DISPLAY -u WAYLAND_DISPLAY "$@" "$BIN" >"$WORK/stdout.log" 2>"$WORK/stderr.log"
    local rc=$?
    [[ $rc == 1 ]] || fail "$cause: exit code $rc, not 1"
    grep -qF "===== Velmora 启动失败 =====" "$WORK/stderr.log" || fail "$cause: no banner"
    grep -qF "Velmora 运行 / 初始化失败，应用无法启动：$reason" "$WORK/stderr.log" ||
        fail "$cause: the banner does not give the reason: $(cat "$WORK/stderr.log")"
    local logs=("$APP_HOME"/crash/crash-*.log)
    [[ -f "${logs[0]}" ]] || fail "$cause: no crash log in $APP_HOME/crash"
    grep -qF -- "---------- 崩溃记录 ----------" "${logs[0]}" || fail "$cause: no record separator"
    grep -qF "类型: 启动/运行致命错误" "${logs[0]}" || fail "$cause: no start-failure record"
    grep -qF "应用无法启动：$reason" "${logs[0]}" || fail "$cause: the record lacks the reason"
    [[ ! -e "$APP_HOME/app.db" ]] || fail "$cause: the database was opened"
    rm -rf "$WORK"
    echo "ok: $cause"
}

check_start_failure "test switch" "the build was made to fail" VL_FORCE_BUILD_FAILURE=1
check_start_failure "no display" "GTK could not be initialised"
