#!/bin/bash
# Runs a command on the current X display with openbox managing its windows
# (frames drawn around them, maximise carried out); openbox ends with it.
# The command starts once openbox manages the screen: a window mapped or a
# request sent before then would go unmanaged.
set -u
wm_home=$(mktemp -d)
ready="$wm_home/ready"
HOME=$wm_home openbox --sm-disable --startup "touch '$ready'" >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null; wait $wm 2>/dev/null; rm -rf "$wm_home"' EXIT
end=$((SECONDS + 60))
until [[ -e "$ready" ]]; do
    if ! kill -0 "$wm" 2>/dev/null || ((SECONDS >= end)); then
        echo "FAIL: openbox did not start managing the display" >&2
        exit 1
    fi
    sleep 0.1
done
"$@"
