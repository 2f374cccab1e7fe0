#!/bin/bash
# Sourced by the benchmark scripts: the 100,000-note database beside the
# build's benchmarks, built once with db_bench and then kept.
#   LARGE=$(large_db "$BUILD") || exit 1
large_db() {
    local large="$1/bench/startup-100k.db"
    if [[ ! -f "$large" ]]; then
        echo "building the 100,000-note database once: $large" >&2
        "$1/bench/db_bench" --counts 100000 --db "$large" >/dev/null ||
            { echo "db_bench could not build the database" >&2; return 1; }
    fi
    echo "$large"
}
