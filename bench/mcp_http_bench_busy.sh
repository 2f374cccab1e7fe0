#!/bin/bash
# Runs bench/mcp_http_bench_busy.mjs: the desktop program's MCP HTTP server
# (run by mcp_http_host) met by SDK clients when it is busy. A build folder of
# another checkout gives that checkout's figures.
#   mcp_http_bench_busy.sh <build folder>
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$(cd "${1:-build}" && pwd) || { echo "usage: mcp_http_bench_busy.sh <build folder>" >&2; exit 1; }
[[ -x "$BUILD/tests/mcp/mcp_http_host" && -x "$BUILD/tests/mcp/mcp_fixture_db" ]] ||
    { echo "build mcp_http_host and mcp_fixture_db first (make build)" >&2; exit 1; }
bash "$ROOT/tests/mcp/npm_ci.sh" >/dev/null || exit 1
exec node "$HERE/mcp_http_bench_busy.mjs" "$BUILD/tests/mcp/mcp_http_host" "$BUILD/tests/mcp/mcp_fixture_db" \
    "$ROOT/tests/mcp/node_modules/@modelcontextprotocol/sdk"
