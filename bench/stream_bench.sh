#!/bin/bash
# Runs the streaming benchmark: stream_chat_sse beside a bare libcurl read
# of the same bytes and the npm openai client (tests/ai_node) on the same
# stream, all against the AI service fake on 127.0.0.1, plus the cancel
# latency on a silent stream.
#   stream_bench.sh <build folder> [MB]
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$(cd "${1:-build}" && pwd) || { echo "usage: stream_bench.sh <build folder> [MB]" >&2; exit 1; }
[[ -x "$BUILD/bench/stream_bench" ]] || { echo "build stream_bench first" >&2; exit 1; }
bash "$ROOT/tests/support/npm_ci.sh" "$ROOT/tests/ai_node" openai >/dev/null || exit 1
out=$("$BUILD/bench/stream_bench" --mb "${2:-50}" --rounds 3 \
      --node-modules "$ROOT/tests/ai_node/node_modules" --node-script "$HERE/stream_bench.mjs") || exit 1
python3 - "$out" <<'PY'
import json, sys
o = json.loads(sys.argv[1])
print(f"stream_bench ({o['mb_openai']:.1f} MB of OpenAI deltas, {o['mb_anthropic']:.1f} MB of Anthropic events, {o['tokens']} tokens; median of {o['rounds']})")
print(f"  OpenAI:    stream_chat_sse {o['ours_openai_ms']:.0f} ms   bare libcurl {o['bare_openai_ms']:.0f} ms   ratio {o['ours_openai_ms']/o['bare_openai_ms']:.2f}x (goal <= 1.3x)")
print(f"  Anthropic: stream_chat_sse {o['ours_anthropic_ms']:.0f} ms   bare libcurl {o['bare_anthropic_ms']:.0f} ms   ratio {o['ours_anthropic_ms']/o['bare_anthropic_ms']:.2f}x (goal <= 1.3x)")
if o['node_openai_ms'] is not None:
    print(f"  npm openai client: {o['node_openai_ms']:.0f} ms   ours/node {o['ours_openai_ms']/o['node_openai_ms']:.2f}x (goal < 1.0x)")
print(f"  parser alone (no network): OpenAI {o['parser_openai_ms']:.0f} ms   Anthropic {o['parser_anthropic_ms']:.0f} ms")
print(f"  cancel on a silent stream: {o['cancel_ms']:.2f} ms")
print(f"  every event through the full JSON reading: OpenAI {o['full_openai_ms']:.0f} ms ({o['full_openai_ms']/o['bare_openai_ms']:.2f}x)"
      f"   Anthropic {o['full_anthropic_ms']:.0f} ms ({o['full_anthropic_ms']/o['bare_anthropic_ms']:.2f}x)"
      f"   parser alone {o['full_parser_openai_ms']:.0f} / {o['full_parser_anthropic_ms']:.0f} ms")
PY
