# Helpers of the start-up tests, sourced by each script after the window
# tests' own helpers (private home, X session, wait_for, fail).
source "$(dirname "${BASH_SOURCE[0]}")/../shell_gui/lib.sh"

# The log line the set-up step writes when it has done all its steps.
STARTED_LINE="[startup] 启动完成"

# Starts "$BIN" with the given arguments in the background; its standard
# output and error go to $WORK/<name>.out and $WORK/<name>.err. Sets APP_PID.
#   start_app <name> [args...]
start_app() {
    local name=$1
    shift
    "$BIN" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
    APP_PID=$!
}

# Waits until the program started as <name> has finished its set-up step.
wait_started() {
    local name=$1
    started() { grep -qF "$STARTED_LINE" "$WORK/$name.out"; }
    wait_for 60 started || {
        tail -n 30 "$WORK/$name.out" "$WORK/$name.err" >&2
        fail "$name: the set-up step did not finish"
    }
}

# Ends the program started last and waits for it.
stop_app() {
    [[ -n "${APP_PID:-}" ]] || return 0
    kill "$APP_PID" 2>/dev/null
    wait "$APP_PID" 2>/dev/null
    APP_PID=
}

# True when <name>'s standard output holds the text.
logged() { grep -qF -- "$2" "$WORK/$1.out"; }

# Fails unless <name>'s standard output holds the text.
expect_logged() { logged "$1" "$2" || fail "$1: no log line \"$2\""; }

main_window_visible() { [[ -n "$(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null)" ]]; }

# The running program may be writing too: wait for its lock instead of
# failing at once with "database is locked".
sql() { sqlite3 -batch -noheader -cmd ".timeout 30000" "$@"; }

# A database at the program's schema version, made by the program itself in
# a scratch data directory and brought into one file (no write-ahead log).
#   make_template_db <path>
make_template_db() {
    local target=$1 scratch="$WORK/template-data"
    VL_DATA_DIR="$scratch" start_app template
    wait_started template
    stop_app
    sql "$scratch/app.db" "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;" >/dev/null
    cp "$scratch/app.db" "$target"
    rm -rf "$scratch"
}

# Starts dunst as the session's notification service (its pid joins PIDS)
# and waits until it owns the service's bus name.
notification_service_up() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q "boolean true"
}
start_dunst() {
    dunst >"$WORK/dunst.log" 2>&1 &
    PIDS+=($!)
    wait_for 30 notification_service_up ||
        { cat "$WORK/dunst.log" >&2; fail "dunst did not take the notification service"; }
}
