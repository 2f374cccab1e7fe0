#!/bin/bash
# Start-up benchmark of the real velmora program under Xvfb with a private
# session bus and a private home:
#  - whole-process time from the launch to the main window showing its page
#    (the later of the shell's "window `main` loaded" line and the set-up
#    step's last line "[startup] 启动完成"), on a data directory with an empty
#    database against one with 100,000 notes, both in the same run, median
#    of 5 launches each (alternating, after one unmeasured launch of each);
#  - the time from a second launch with a Markdown file to the running
#    instance's "[deliver] 收到 md" line, median of 5;
#  - memory with the main window open on an empty database: resident (RSS)
#    and proportional (PSS) memory of the program and of the WebKit
#    processes it started, against WebKitGTK's MiniBrowser shown at the same
#    moment (so that the pages both map are shared out alike): once on a
#    one-line page in MiniBrowser's own window, once on the program's start
#    page (dist/, served on loopback) in a window of the main window's size;
#    median of 3.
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

# ---- memory with the window open ----------------------------------------------
MINIBROWSER=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
MEM_RUNS=3
if [[ ! -x "$MINIBROWSER" ]]; then
    echo "memory: no MiniBrowser at $MINIBROWSER (package libwebkit2gtk-4.1-0); skipped"
    exit 0
fi

# The process and everything it started.
tree() {
    echo "$1"
    local child
    for child in $(pgrep -P "$1"); do tree "$child"; done
}

# "<own rss> <own pss> <web rss> <web pss> <net rss> <net pss> <rss> <pss>" in KiB
# for a process tree: its first process, the web processes, the network
# process, and the sum of all (other helpers included).
tree_memory() {
    local pid comm rss pss own_r=0 own_p=0 web_r=0 web_p=0 net_r=0 net_p=0 sum_r=0 sum_p=0
    for pid in $(tree "$1"); do
        read -r rss pss < <(awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r + 0, p + 0 }' \
            "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
        comm=$(cat "/proc/$pid/comm" 2>/dev/null)
        if [[ "$pid" == "$1" ]]; then
            own_r=$rss own_p=$pss
        elif [[ "$comm" == WebKitWebProces* ]]; then
            web_r=$((web_r + rss)) web_p=$((web_p + pss))
        elif [[ "$comm" == WebKitNetworkPr* ]]; then
            net_r=$((net_r + rss)) net_p=$((net_p + pss))
        fi
        sum_r=$((sum_r + rss)) sum_p=$((sum_p + pss))
    done
    echo "$own_r $own_p $web_r $web_p $net_r $net_p $sum_r $sum_p"
}

# Waits until the resident sum of the trees holds still (less than 1 MiB of
# change over two seconds, sampled every half second); at most 60 s.
settle() {
    local samples=() now i pid
    for ((i = 0; i < 120; i++)); do
        now=0
        for pid in "$@"; do now=$((now + $(tree_memory "$pid" | awk '{ print $7 }'))); done
        samples+=("$now")
        if ((i >= 4)); then
            local then=${samples[i - 4]}
            ((now - then < 1024 && then - now < 1024)) && return 0
        fi
        sleep 0.5
    done
}

# Starts MiniBrowser on a page; MB_PID, once its web process runs.
start_minibrowser() {
    "$MINIBROWSER" "$1" >"$WORK/minibrowser.log" 2>&1 &
    MB_PID=$!
    local end=$((SECONDS + 60))
    until pgrep -P "$MB_PID" WebKitWebProces >/dev/null; do
        kill -0 "$MB_PID" 2>/dev/null || fail "MiniBrowser ended (see $WORK/minibrowser.log)"
        ((SECONDS > end)) && fail "MiniBrowser started no web process within 60 s"
        sleep 0.1
    done
}

stop_minibrowser() {
    kill "$MB_PID" 2>/dev/null
    wait "$MB_PID" 2>/dev/null
    MB_PID=
}

# The start page of dist/ on loopback, for MiniBrowser.
python3 -u -m http.server --bind 127.0.0.1 --directory "$ROOT/dist" 0 >"$WORK/http.log" 2>&1 &
HTTP_PID=$!
trap 'stop_app; [[ -n "${MB_PID:-}" ]] && stop_minibrowser; kill "$HTTP_PID" 2>/dev/null' EXIT
until PORT=$(grep -o 'port [0-9]*' "$WORK/http.log" | head -n 1 | cut -d' ' -f2) && [[ -n "$PORT" ]]; do
    kill -0 "$HTTP_PID" 2>/dev/null || fail "the loopback server for dist/ did not start"
    sleep 0.1
done
echo '<!doctype html><meta charset="utf-8"><p>Hello</p>' >"$WORK/one-line.html"

mem_app=() mem_line=() mem_start=()
for ((i = 0; i < MEM_RUNS; i++)); do
    time_start "$EMPTY_DIR" "$WORK/memory-$i.log"
    WIN=$(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n 1)
    [[ -n "$WIN" ]] || fail "no visible main window"
    eval "$(xdotool getwindowgeometry --shell "$WIN")"
    MAIN_SIZE="${WIDTH}x${HEIGHT}"

    start_minibrowser "file://$WORK/one-line.html"
    settle "$APP_PID" "$MB_PID"
    mem_app+=("$(tree_memory "$APP_PID")")
    mem_line+=("$(tree_memory "$MB_PID")")
    stop_minibrowser

    start_minibrowser "http://127.0.0.1:$PORT/index.html"
    for w in $(xdotool search --sync --onlyvisible --pid "$MB_PID" 2>/dev/null); do
        xdotool windowsize "$w" "$WIDTH" "$HEIGHT"
    done
    settle "$APP_PID" "$MB_PID"
    mem_app+=("$(tree_memory "$APP_PID")")
    mem_start+=("$(tree_memory "$MB_PID")")
    stop_minibrowser
    stop_app
done

# The median of field $1 (1-based) over the remaining arguments.
field_median() {
    local f=$1
    shift
    median $(printf '%s\n' "$@" | awk -v f="$f" '{ print $f }')
}

mib() { awk -v k="$1" 'BEGIN { printf "%6.0f", k / 1024 }'; }

row() {
    local name=$1
    shift
    printf '  %-44s %s %s %s   %s | %s\n' "$name" "$(mib "$(field_median 1 "$@")")" \
        "$(mib "$(field_median 3 "$@")")" "$(mib "$(field_median 5 "$@")")" \
        "$(mib "$(field_median 7 "$@")")" "$(mib "$(field_median 8 "$@")")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "memory with the window open, MiB (median of $MEM_RUNS; each MiniBrowser shown beside the program):"
printf '  %-44s %6s %6s %6s   %6s | %s\n' "" own web net "sum RSS" "sum PSS"
row "velmora, main window $MAIN_SIZE" "${mem_app[@]}"
row "MiniBrowser, one-line page, its own window" "${mem_line[@]}"
row "MiniBrowser, the start page, window $MAIN_SIZE" "${mem_start[@]}"
# The program's figures taken beside each MiniBrowser: odd entries with the
# one-line page, even ones with the start page.
app_line=() app_start=()
for ((i = 0; i < ${#mem_app[@]}; i++)); do
    if ((i % 2 == 0)); then app_line+=("${mem_app[i]}"); else app_start+=("${mem_app[i]}"); fi
done
echo "  velmora / MiniBrowser on the one-line page: RSS $(ratio "$(field_median 7 "${app_line[@]}")" \
    "$(field_median 7 "${mem_line[@]}")"), PSS $(ratio "$(field_median 8 "${app_line[@]}")" \
    "$(field_median 8 "${mem_line[@]}")")"
echo "  velmora / MiniBrowser on the start page:    RSS $(ratio "$(field_median 7 "${app_start[@]}")" \
    "$(field_median 7 "${mem_start[@]}")"), PSS $(ratio "$(field_median 8 "${app_start[@]}")" \
    "$(field_median 8 "${mem_start[@]}")")"
