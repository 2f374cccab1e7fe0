#!/bin/bash
# Runs the chat benchmark on generated libraries of 10,000 and 100,000
# notes (built in a temporary folder by chat_bench and removed after it):
# send_ai_message until the request reaches the AI service fake beside the
# bare retrieval SQL, the lock hold of one search, the cancel latency, and a
# tool-calling turn of three tool rounds (our time beside the fake's own).
#   chat_bench.sh <build folder> [rounds]
set -u
BUILD=$(cd "${1:-build}" && pwd) || { echo "usage: chat_bench.sh <build folder> [rounds]" >&2; exit 1; }
[[ -x "$BUILD/bench/chat_bench" ]] || { echo "build chat_bench first" >&2; exit 1; }
for n in 10000 100000; do
    "$BUILD/bench/chat_bench" --notes "$n" --rounds "${2:-5}" || exit 1
done
