#!/bin/bash
# Sourced by the benchmark scripts: the 100,000-note database beside the
# build's benchmarks, built once with db_bench and then kept, and the same
# library in the previous form.
#   LARGE=$(large_db "$BUILD") || exit 1
#   PREVIOUS=$(large_db_previous_form "$BUILD") || exit 1
large_db() {
    local large="$1/bench/startup-100k.db"
    if [[ ! -f "$large" ]]; then
        echo "building the 100,000-note database once: $large" >&2
        "$1/bench/db_bench" --counts 100000 --db "$large" >/dev/null ||
            { echo "db_bench could not build the database" >&2; return 1; }
    fi
    echo "$large"
}

# The library as the program before the prefix indexes left it: notes_fts as
# the schema steps make it (unicode61 without prefix indexes), filled with
# FTS5's 'rebuild'. Made once from large_db's file with the sqlite3 program
# (the rebuild writes no note, so no note trigger runs), under a temporary
# name until it is whole.
large_db_previous_form() {
    local previous="$1/bench/startup-100k-previous.db" large
    if [[ ! -f "$previous" ]]; then
        large=$(large_db "$1") || return 1
        echo "making the previous form once: $previous" >&2
        rm -f "$previous.tmp" "$previous.tmp-wal" "$previous.tmp-shm"
        cp "$large" "$previous.tmp" || return 1
        if [[ -f "$large-wal" ]]; then cp "$large-wal" "$previous.tmp-wal" || return 1; fi
        sqlite3 "$previous.tmp" >/dev/null <<'SQL' || { echo "sqlite3 could not make it" >&2; return 1; }
BEGIN IMMEDIATE;
DROP TABLE notes_fts;
CREATE VIRTUAL TABLE notes_fts USING fts5(
            title, fts_body, content='notes', content_rowid='id', tokenize='unicode61'
        );
INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
        rm -f "$previous.tmp-wal" "$previous.tmp-shm"
        mv "$previous.tmp" "$previous" || return 1
    fi
    echo "$previous"
}
