#!/bin/bash
# The real program under Xvfb: the main window opens centred at the default
# size for a 1920x1080 screen (1524x983: three quarters of the width raised to
# at least 1524, the height less 96 pixels, at most 91 %), shows the page of the compiled-in UI, and the set-up step
# has made the database in the application data folder and opened it to the
# asset protocol. Leaves a screenshot as <artifacts>/main-window.png.
#   main_window.sh <velmora binary> <artifacts folder>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    rerun_in_x_session "$1" "$2" "$WORK"
    exit $?
fi
BIN=$2 ARTIFACTS=$3 WORK=$4
APP_HOME="$XDG_DATA_HOME/com.orvane.vl"

"$BIN" >"$WORK/stdout.log" 2>"$WORK/stderr.log" &
APP=$!
trap 'kill $APP 2>/dev/null; wait $APP 2>/dev/null' EXIT

started() { grep -q '\[startup\] 启动完成' "$WORK/stdout.log"; }
wait_for 60 started || { cat "$WORK/stderr.log" >&2; fail "the set-up step did not finish"; }
page_loaded() { grep -q 'window `main` loaded vl://localhost/index.html' "$WORK/stdout.log"; }
wait_for 60 page_loaded || { cat "$WORK/stdout.log" >&2; fail "vl://localhost/index.html did not load"; }

window_id() { xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n 1; }
has_window() { [[ -n "$(window_id)" ]]; }
wait_for 60 has_window || { cat "$WORK/stderr.log" >&2; fail "no visible window named Velmora"; }
WIN=$(window_id)

eval "$(xdotool getwindowgeometry --shell "$WIN")"
[[ "$WIDTH" == 1524 && "$HEIGHT" == 983 ]] || fail "the window is ${WIDTH}x${HEIGHT}, not 1524x983"
# Centred in the work area: ((1920 - 1524) / 2, (1080 - 983) / 2).
[[ "$X" == 198 && "$Y" == 48 ]] || fail "the window is at $X,$Y, not centred at 198,48"

[[ -f "$APP_HOME/app.db" ]] || fail "no database in $APP_HOME"
grep -qF "[asset_scope] 已允许 asset 协议读取: $APP_HOME" "$WORK/stdout.log" ||
    fail "the data directory was not added to the asset scope"

# The page has drawn: the window's area is not one flat colour.
mkdir -p "$ARTIFACTS"
SHOT="$ARTIFACTS/main-window.png"
drawn() {
    import -window root "$SHOT" 2>/dev/null || return 1
    local spread
    spread=$(convert "$SHOT" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -colorspace Gray \
        -format '%[fx:standard_deviation]' info: 2>/dev/null) || return 1
    awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }'
}
wait_for 60 drawn || fail "the window shows no content (see $SHOT)"
echo "ok: window ${WIDTH}x${HEIGHT} at $X,$Y; screenshot $SHOT"
