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
LARGE="$BUILD/bench/startup-100k.db"
if [[ ! -f "$LARGE" ]]; then
    echo "building the 100,000-note database once: $LARGE"
    "$BUILD/bench/db_bench" --counts 100000 --db "$LARGE" >/dev/null ||
        { echo "db_bench could not build the database" >&2; exit 1; }
fi
exec node "$HERE/mcp_bench.mjs" "$BUILD/mcp/vl-mcp" "$FS_SERVER" "$LARGE"
