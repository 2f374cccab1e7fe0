#!/bin/bash
# Installs the test dependencies of tests/mcp from package-lock.json (npm ci)
# when node_modules is missing or was installed from another lock file.
here="$(dirname "$0")"
exec bash "$here/../support/npm_ci.sh" "$here" @modelcontextprotocol/sdk
