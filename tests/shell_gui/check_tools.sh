#!/bin/bash
# The programs the window tests need (see scripts/install-deps.sh).
missing=0
for tool in xvfb-run dbus-run-session xdotool import convert; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; missing=1; }
done
exit $missing
