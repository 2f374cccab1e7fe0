#!/bin/bash
# Push delivery on the real program under Xvfb with openbox, a private
# session bus and dunst as the notification service: two jobs that fell due
# while the program was closed run right after its start against the AI
# service fake. Their two runs open two pop-up windows "定时推送" (440 x 300,
# no decorations, above other windows) whose pages load the run's data; the
# job with both channels also sends "📡 {name}" with the answer, read back
# from dunst's history. A screenshot goes to <artifacts>.
#   delivery_display.sh <velmora binary> <ai_fake binary> <artifacts folder>
set -u
source "$(dirname "$0")/../startup_gui/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    make_private_home
    trap 'rm -rf "$WORK"' EXIT
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
        bash "$(dirname "$0")/../desktop/with_window_manager.sh" \
        bash "$0" --inside "$1" "$2" "$3" "$WORK"
    exit $?
fi
BIN=$2 FAKE=$3 ARTIFACTS=$4 WORK=$5
mkdir -p "$ARTIFACTS"
for tool in dunst dunstctl xwininfo xprop xdotool jq; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
PIDS=()
cleanup() {
    stop_app
    exec 3>&- 2>/dev/null
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# ---- the notification service ----
start_dunst

# ---- the AI service fake: every chat completion answers the same text ----
ANSWER="今日要闻：晴转多云，适合出门。"
reply=$(jq -cn --arg text "$ANSWER" '{choices: [{index: 0, message: {role: "assistant", content: $text},
    finish_reason: "stop"}]} | tostring')
jq -n --argjson body "$reply" '[{method: "POST", path: "/v1/chat/completions", default: true,
    reply: {status: 200, headers: {"Content-Type": "application/json"}, content_length: true,
            steps: [{bytes: $body}]}}]' >"$WORK/fake-script.json"
mkfifo "$WORK/fake.in"
"$FAKE" "$WORK/fake-script.json" <"$WORK/fake.in" >"$WORK/fake.out" 2>"$WORK/fake.err" &
PIDS+=($!)
exec 3>"$WORK/fake.in"  # the fake runs while this stays open
wait_for 30 test -s "$WORK/fake.out" || { cat "$WORK/fake.err" >&2; fail "the AI fake did not start"; }
BASE=$(jq -r .base_url "$WORK/fake.out")

# ---- the data: a model at the fake, two jobs due since yesterday ----
export VL_DATA_DIR="$WORK/data-dir"
mkdir -p "$VL_DATA_DIR"
make_template_db "$VL_DATA_DIR/app.db"
sql "$VL_DATA_DIR/app.db" "
DELETE FROM ai_models;
INSERT INTO ai_models (name, provider, api_url, model_id, is_default)
VALUES ('fake', 'openai_compatible_custom', '$BASE/v1', 'fake-model', 1);
INSERT INTO push_jobs (name, prompt, schedule_time, channels, next_run_at)
VALUES ('早报', '今天的早报', '08:30', '[\"popup\",\"notification\"]',
        datetime('now', 'localtime', '-1 days')),
       ('晚报', '今天的晚报', '20:00', '[\"popup\"]', datetime('now', 'localtime', '-1 days'));"

start_app app
wait_started app

# ---- the two pop-up windows ----
popups() { xdotool search --onlyvisible --name '^定时推送$' 2>/dev/null; }
two_popups() { [[ $(popups | wc -l) == 2 ]]; }
wait_for 60 two_popups || {
    tail -n 40 "$WORK/app.out" >&2
    fail "expected two visible windows named 定时推送, found $(popups | wc -l)"
}
for run in 1 2; do
    page_loaded() { logged app "[shell] window \`push-popup-$run\` loaded vl://localhost/index.html#/push-popup/$run"; }
    wait_for 60 page_loaded || fail "the pop-up of run $run did not load its page"
done
for win in $(popups); do
    info=$(xwininfo -id "$win")
    width=$(awk '/^ *Width:/ {print $2}' <<<"$info")
    height=$(awk '/^ *Height:/ {print $2}' <<<"$info")
    [[ "$width" == 440 && "$height" == 300 ]] || fail "pop-up $win is ${width}x${height}, not 440x300"
    props=$(xprop -id "$win")
    # Motif hints: flags, functions, decorations (0: none).
    grep -Eq '^_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x[0-9a-f]+, 0x0' <<<"$props" ||
        fail "pop-up $win asks for decorations: $(grep MOTIF <<<"$props")"
    grep -q '^_NET_WM_STATE(ATOM) = .*_NET_WM_STATE_ABOVE' <<<"$props" ||
        fail "pop-up $win is not kept above: $(grep '^_NET_WM_STATE' <<<"$props")"
    grep -qF '_NET_WM_NAME(UTF8_STRING) = "定时推送"' <<<"$props" || fail "pop-up $win has another title"
    # The normal hints carry the minimum size.
    grep -q 'program specified minimum size: 360 by 200' <<<"$props" ||
        fail "pop-up $win has no 360x200 minimum: $(grep -A1 minimum <<<"$props")"
done

# ---- the notification, read back from dunst ----
notified() {
    dunstctl close-all
    dunstctl history >"$WORK/history.json" 2>/dev/null || return 1
    jq -e --arg body "$ANSWER" '[.data[][] | select(.summary.data == "📡 早报" and .body.data == $body)]
        | length == 1' "$WORK/history.json" >/dev/null
}
wait_for 60 notified || { cat "$WORK/history.json" >&2; fail "no notification \"📡 早报\" with the answer"; }
# The job with only the pop-up channel sent none.
jq -e '[.data[][] | select(.summary.data | startswith("📡 晚报"))] | length == 0' \
    "$WORK/history.json" >/dev/null || fail "the pop-up-only job also sent a notification"

import -window root "$ARTIFACTS/push-popups.png" 2>/dev/null || true

[[ $(sql "$VL_DATA_DIR/app.db" "SELECT COUNT(*) FROM push_run_logs WHERE status = 'success' AND payload = '$ANSWER'") == 2 ]] ||
    fail "the two runs were not recorded: $(sql "$VL_DATA_DIR/app.db" "SELECT * FROM push_run_logs")"
[[ $(sql "$VL_DATA_DIR/app.db" "SELECT COUNT(*) FROM push_jobs WHERE last_run_at IS NOT NULL AND next_run_at > datetime('now', 'localtime')") == 2 ]] ||
    fail "the due jobs were not moved to their next run"
expect_logged app "[push] 命中 2 条到点推送"
echo "ok: push delivery"
