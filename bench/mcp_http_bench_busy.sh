#!/bin/bash
# Runs bench/mcp_http_bench_busy.mjs: the desktop program's MCP HTTP server
# (run by mcp_http_host) met by SDK clients when it is busy, for each build
# folder given (another checkout's gives that checkout's figures), the
# builds alternated phase by phase. The 200,000-note library is built once
# with db_bench of the first build and kept beside its benchmarks.
#   mcp_http_bench_busy.sh <build folder> [<build folder>...]
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
[[ $# -ge 1 ]] || set -- build
ARGS=()
for dir in "$@"; do
    BUILD=$(cd "$dir" && pwd) || { echo "usage: mcp_http_bench_busy.sh <build folder>..." >&2; exit 1; }
    [[ -x "$BUILD/tests/mcp/mcp_http_host" && -x "$BUILD/tests/mcp/mcp_fixture_db" ]] ||
        { echo "build mcp_http_host and mcp_fixture_db in $BUILD first" >&2; exit 1; }
    ARGS+=("$(basename "$(dirname "$BUILD")")=$BUILD")
done
FIRST=$(cd "$1" && pwd)
[[ -x "$FIRST/bench/db_bench" ]] || { echo "build db_bench in $FIRST first" >&2; exit 1; }
LIBRARY="$FIRST/bench/busy-200k.db"
if [[ ! -f "$LIBRARY" ]]; then
    echo "building the 200,000-note library once: $LIBRARY" >&2
    "$FIRST/bench/db_bench" --counts 200000 --db "$LIBRARY.tmp" >/dev/null ||
        { echo "db_bench could not build the library" >&2; exit 1; }
    sqlite3 "$LIBRARY.tmp" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null &&
        rm -f "$LIBRARY.tmp-wal" "$LIBRARY.tmp-shm" && mv "$LIBRARY.tmp" "$LIBRARY" || exit 1
fi
bash "$ROOT/tests/mcp/npm_ci.sh" >/dev/null || exit 1
exec node "$HERE/mcp_http_bench_busy.mjs" "$ROOT/tests/mcp/node_modules/@modelcontextprotocol/sdk" "$LIBRARY" "${ARGS[@]}"
