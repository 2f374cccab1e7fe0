#!/bin/bash
# Start-up benchmark of the real velmora program under Xvfb with a private
# session bus and a private home:
#  - whole-process time from the launch to the main window showing its page
#    (the later of the shell's "window `main` loaded" line and the set-up
#    step's last line "[startup] 启动完成"), on a data directory with an empty
#    database against one with 100,000 notes, both in the same run, median
#    of 5 launches each (alternating, after one unmeasured launch of each);
#  - the time from a second launch with a Markdown file to the running
#    instance's "[deliver] 收到 md" line, median of 5.
# The 100,000-note database is built once with db_bench and kept beside it.
#   startup_bench.sh <build folder>
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
source "$ROOT/tests/shell_gui/lib.sh"
RUNS=5

if [[ "${1:-}" != --inside ]]; then
    BUILD=$(cd "${1:-build}" && pwd) || fail "usage: startup_bench.sh <build folder>"
    [[ -x "$BUILD/app/velmora" && -x "$BUILD/bench/db_bench" ]] ||
        fail "build velmora and db_bench first (make build)"
    . "$HERE/large_db.sh"
    LARGE=$(large_db "$BUILD") || fail "db_bench could not build the database"
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$BUILD/app/velmora" "$LARGE" "$WORK" 2>&1 |
        grep -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
    exit "${PIPESTATUS[0]}"
fi
BIN=$2 LARGE=$3 WORK=$4
export GSETTINGS_BACKEND=memory

now_ms() { date +%s%3N; }

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# Sets ELAPSED to the milliseconds from the launch until both lines are in
# the log; the program keeps running (APP_PID).
#   time_start <data dir> <log>
time_start() {
    local dir=$1 log=$2 start
    start=$(now_ms)
    VL_DATA_DIR="$dir" "$BIN" >"$log" 2>/dev/null &
    APP_PID=$!
    until grep -qF '[startup] 启动完成' "$log" 2>/dev/null &&
        grep -qF 'window `main` loaded' "$log" 2>/dev/null; do
        kill -0 "$APP_PID" 2>/dev/null || fail "velmora ended during the start (see $log)"
        (($(now_ms) - start > 120000)) && fail "velmora did not start within 120 s"
        sleep 0.005
    done
    ELAPSED=$(($(now_ms) - start))
}

stop_app() {
    [[ -n "${APP_PID:-}" ]] || return 0
    kill "$APP_PID" 2>/dev/null
    wait "$APP_PID" 2>/dev/null
    APP_PID=
}
trap stop_app EXIT

EMPTY_DIR="$WORK/empty" LARGE_DIR="$WORK/large"
mkdir -p "$EMPTY_DIR" "$LARGE_DIR"
cp "$LARGE" "$LARGE_DIR/app.db"
[[ -f "$LARGE-wal" ]] && cp "$LARGE-wal" "$LARGE_DIR/app.db-wal"

# One unmeasured launch of each: creates the empty database and warms the
# page cache for both.
for dir in "$EMPTY_DIR" "$LARGE_DIR"; do
    time_start "$dir" "$WORK/warm.log"
    stop_app
done

empty=() large=()
for ((i = 0; i < RUNS; i++)); do
    time_start "$EMPTY_DIR" "$WORK/empty-$i.log"
    empty+=("$ELAPSED")
    stop_app
    time_start "$LARGE_DIR" "$WORK/large-$i.log"
    large+=("$ELAPSED")
    stop_app
done
notes=$(sqlite3 "$LARGE_DIR/app.db" 'SELECT COUNT(*) FROM notes')
echo "launch to the main window's page (median of $RUNS):"
printf '  %-22s %6s ms   (runs: %s)\n' "empty database" "$(median "${empty[@]}")" "${empty[*]}"
printf '  %-22s %6s ms   (runs: %s)\n' "$notes-note database" "$(median "${large[@]}")" "${large[*]}"

# Hand-over: a running instance, then second launches with a file.
time_start "$EMPTY_DIR" "$WORK/running.log"
handover=()
for ((i = 0; i < RUNS; i++)); do
    before=$(grep -c -F '[deliver] 收到 md:' "$WORK/running.log")
    start=$(now_ms)
    "$BIN" "bench-$i.md" >/dev/null 2>&1
    until (($(grep -c -F '[deliver] 收到 md:' "$WORK/running.log") > before)); do
        (($(now_ms) - start > 30000)) && fail "the running instance did not receive bench-$i.md"
        sleep 0.005
    done
    handover+=($(($(now_ms) - start)))
done
stop_app
echo "second launch to \"[deliver] 收到 md\" (median of $RUNS): $(median "${handover[@]}") ms   (runs: ${handover[*]})"
echo "  (the running instance polls deliver-md.txt every 800 ms)"
