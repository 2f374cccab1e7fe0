#!/bin/bash
# Runs bench/mcp_bench.mjs: vl-mcp beside the npm filesystem reference server
# and the sqlite3 program, on a 100,000-note database built once with db_bench
# and kept beside it.
#   mcp_bench.sh <build folder>
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$(cd "${1:-build}" && pwd) || { echo "usage: mcp_bench.sh <build folder>" >&2; exit 1; }
[[ -x "$BUILD/mcp/vl-mcp" && -x "$BUILD/bench/db_bench" ]] ||
    { echo "build vl-mcp and db_bench first (make build)" >&2; exit 1; }
bash "$ROOT/tests/mcp/npm_ci.sh" >/dev/null || exit 1
FS_SERVER="$ROOT/tests/mcp/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js"
. "$HERE/large_db.sh"
LARGE=$(large_db "$BUILD") || exit 1
exec node "$HERE/mcp_bench.mjs" "$BUILD/mcp/vl-mcp" "$FS_SERVER" "$LARGE"
