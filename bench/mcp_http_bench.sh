#!/bin/bash
# Runs bench/mcp_http_bench.mjs: the desktop program's MCP HTTP server (run by
# mcp_http_host) beside a Node server built with the MCP SDK, answering in
# JSON and as an event stream, and search over HTTP beside vl-mcp over stdio,
# on the 100,000-note database that mcp_bench.sh builds (built here when it
# is missing). The servers share the CPUs in MCP_HTTP_BENCH_SERVER_CPUS
# (default 1,2), the clients run on MCP_HTTP_BENCH_CLIENT_CPUS (default 3-6).
#   mcp_http_bench.sh <build folder>
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=$(cd "${1:-build}" && pwd) || { echo "usage: mcp_http_bench.sh <build folder>" >&2; exit 1; }
[[ -x "$BUILD/mcp/vl-mcp" && -x "$BUILD/bench/db_bench" && -x "$BUILD/tests/mcp/mcp_http_host" ]] ||
    { echo "build vl-mcp, db_bench and mcp_http_host first (make build)" >&2; exit 1; }
bash "$ROOT/tests/mcp/npm_ci.sh" >/dev/null || exit 1
. "$HERE/large_db.sh"
LARGE=$(large_db "$BUILD") || exit 1
export MCP_HTTP_BENCH_SERVER_CPUS=${MCP_HTTP_BENCH_SERVER_CPUS:-1,2}
CLIENT_CPUS=${MCP_HTTP_BENCH_CLIENT_CPUS:-3-6}
exec taskset -c "$CLIENT_CPUS" node "$HERE/mcp_http_bench.mjs" "$BUILD/tests/mcp/mcp_http_host" "$BUILD/mcp/vl-mcp" \
    "$ROOT/tests/mcp/node_modules/@modelcontextprotocol/sdk" "$LARGE"
