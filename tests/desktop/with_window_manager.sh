#!/bin/bash
# Runs a command on the current X display with openbox managing its windows
# (frames drawn around them, maximise carried out); openbox ends with it.
set -u
wm_home=$(mktemp -d)
HOME=$wm_home openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null; wait $wm 2>/dev/null; rm -rf "$wm_home"' EXIT
"$@"
