#!/bin/bash
# Runs the MCP client benchmark: our client beside the SDK's Node stdio client
# against npm server-everything, and the in-process search_notes beside the
# direct CoreServer call on the 100,000-note database (built once with
# db_bench, shared with mcp_bench.sh).
#   mcp_client_bench.sh <build folder>
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$(cd "${1:-build}" && pwd) || { echo "usage: mcp_client_bench.sh <build folder>" >&2; exit 1; }
[[ -x "$BUILD/bench/mcp_client_bench" && -x "$BUILD/bench/db_bench" ]] ||
    { echo "build mcp_client_bench and db_bench first (make build)" >&2; exit 1; }
bash "$ROOT/tests/mcp/npm_ci.sh" >/dev/null || exit 1
EVERYTHING="$ROOT/tests/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
. "$HERE/large_db.sh"
LARGE=$(large_db "$BUILD") || exit 1
ours=$("$BUILD/bench/mcp_client_bench" "$EVERYTHING" "$LARGE" 2>/dev/null) || exit 1
sdk=$(node "$HERE/mcp_client_bench.mjs" "$EVERYTHING" "$ROOT/tests/mcp/node_modules/@modelcontextprotocol/sdk") || exit 1
python3 - "$ours" "$sdk" <<'PY'
import json, sys
o, s = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print("mcp_client_bench (server-everything under node; 100,000-note database)")
print(f"  connect (spawn + handshake): ours {o['connect_ms']:.1f} ms   SDK client {s['connect_ms']:.1f} ms   ratio {o['connect_ms']/s['connect_ms']:.2f}x (goal <= 1.1x)")
print(f"  1,000 echo calls:            ours {o['echo_total_ms']:.1f} ms   SDK client {s['echo_total_ms']:.1f} ms   ratio {o['echo_total_ms']/s['echo_total_ms']:.2f}x (goal <= 1.0x)")
print(f"  search_notes in-process:     pipe {o['search_pipe_ms']:.2f} ms   direct {o['search_direct_ms']:.2f} ms   ratio {o['search_pipe_ms']/o['search_direct_ms']:.2f}x (goal <= 1.2x)")
PY
