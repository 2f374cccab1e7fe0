#!/bin/bash
# Installs the node test dependencies of one test folder from its
# package-lock.json (npm ci) when node_modules is missing, lacks the package
# the tests need, or was installed from another lock file. A registry that
# cannot be reached fails the run within a few minutes with npm's error,
# instead of hanging.
#
# Usage: npm_ci.sh FOLDER PACKAGE
#   FOLDER  the test folder holding package.json and package-lock.json
#   PACKAGE a package whose node_modules folder shows the install is there
set -u
if [[ $# != 2 ]]; then
    echo "usage: npm_ci.sh FOLDER PACKAGE" >&2
    exit 2
fi
cd "$1" || exit 1
PACKAGE=$2

for tool in node npm; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is not installed (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

STAMP=node_modules/.installed-from-package-lock.json

# Several build folders may share this source tree: one install at a time.
exec 9<package.json
flock 9

if cmp -s package-lock.json "$STAMP" && [[ -d node_modules/$PACKAGE ]]; then
    echo "ok: node_modules is up to date"
    exit 0
fi

echo "npm ci in $(pwd)"
timeout --kill-after=10 360 npm ci --no-audit --no-fund \
    --fetch-retries=2 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=10000 \
    --fetch-timeout=60000
rc=$?
if [[ $rc == 124 || $rc == 137 ]]; then
    echo "FAIL: npm ci did not finish within 6 minutes (is the npm registry reachable?)" >&2
    exit 1
fi
if [[ $rc != 0 ]]; then
    echo "FAIL: npm ci failed with status $rc (is the npm registry reachable?)" >&2
    exit 1
fi
cp package-lock.json "$STAMP"
echo "ok: installed"
