#!/bin/bash
# Kills a start in the middle of a data-directory move, at each of its steps,
# and checks that the next start finishes the move: it opens the new folder,
# which holds every note and every file once; nothing the move itself wrote
# was set aside as older data, no temporary file is left, and the marker is
# gone. strace stops the process at the entry of its n-th rename, its n-th
# unlink, or a write in the middle of a copied file, for every n the move
# reaches. Three moves: to another file system (files are copied), within one
# (items are renamed), and into a folder that already held a database (which
# must be set aside once, and only it).
#   kill_during_move.sh <datadir_start binary>
set -u
DRIVER=$1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v strace >/dev/null || fail "strace is missing (scripts/install-deps.sh installs it)"
command -v sqlite3 >/dev/null || fail "sqlite3 is missing"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vl-kill-move.XXXXXX")
OTHER_FS=$(mktemp -d /dev/shm/vl-kill-move.XXXXXX) || fail "no /dev/shm for a second file system"
trap 'rm -rf "$WORK" "$OTHER_FS"' EXIT
[[ "$(stat -c %d "$WORK")" != "$(stat -c %d "$OTHER_FS")" ]] ||
    fail "$WORK and /dev/shm are on one file system"

NOTES=40
# The files of the data folder besides the database, relative to it.
FILES=(vl_assets/images/a.png vl_assets/images/b.png vl_assets/files/deep/c.txt
    attachments/doc.pdf)

# The data folder before the move (it is also the default folder, as for
# most users): a database whose notes are still in its write-ahead log, as
# when the program was last killed; assets, two links inside them that lead
# back to their own folders, and a file that is no item of a move.
PRISTINE=$WORK/pristine
mkdir -p "$PRISTINE/scratch" "$PRISTINE/vl_assets/images" "$PRISTINE/vl_assets/files/deep" \
    "$PRISTINE/attachments"
sqlite3 -batch "$PRISTINE/scratch/app.db" >/dev/null <<SQL || fail "cannot make the database"
PRAGMA journal_mode = WAL;
PRAGMA wal_autocheckpoint = 0;
CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, content TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $NOTES)
INSERT INTO notes (title, content) SELECT 'note ' || i, printf('%.2000c', 'x') FROM n;
.shell cp "$PRISTINE/scratch/app.db" "$PRISTINE/scratch/app.db-wal" "$PRISTINE/"
SQL
rm -rf "$PRISTINE/scratch"
[[ -s "$PRISTINE/app.db-wal" ]] || fail "the fixture has no write-ahead log"
head -c 200000 /dev/urandom >"$PRISTINE/vl_assets/images/a.png"
head -c 3000 /dev/urandom >"$PRISTINE/vl_assets/images/b.png"
echo "deep" >"$PRISTINE/vl_assets/files/deep/c.txt"
head -c 70000 /dev/urandom >"$PRISTINE/attachments/doc.pdf"
ln -s .. "$PRISTINE/vl_assets/images/up"
ln -s . "$PRISTINE/vl_assets/files/deep/self"
echo '{}' >"$PRISTINE/vl-mcp.json"

# The database the target of the third move held before it.
OLDER_DB=$WORK/older.db
sqlite3 -batch "$OLDER_DB" "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT);
    INSERT INTO notes (title) VALUES ('older')" || fail "cannot make the older database"

# The leak check of a sanitizer build cannot run in a traced process; the
# untraced starts keep it.
TRACED_ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

CASE=$WORK/case
HOME_DIR=$CASE/home

# Lays out the data folder and what the data-directory command leaves for
# the next start: the pointer and a pending marker.
#   prepare <target> <prefilled: 0 or 1>
prepare() {
    local target=$1 prefilled=$2
    rm -rf "$CASE" "$target"
    mkdir -p "$CASE"
    cp -a "$PRISTINE" "$HOME_DIR"
    if ((prefilled)); then
        mkdir -p "$target"
        cp "$OLDER_DB" "$target/app.db"
    fi
    printf '%s' "$target" >"$HOME_DIR/data_dir.txt"
    cat >"$HOME_DIR/migration.json" <<JSON
{
  "from": "$HOME_DIR",
  "to": "$target",
  "status": "pending",
  "started_at": "2024-01-01 10:00:00",
  "updated_at": "2024-01-01 10:00:00",
  "completed_items": [],
  "last_error": null
}
JSON
}

# The state a start must leave after the move, whatever happened before.
#   check <label> <target> <prefilled>
check() {
    local label=$1 target=$2 prefilled=$3
    [[ "$(cat "$CASE/opened")" == "$target" ]] ||
        fail "$label: the next start opens $(cat "$CASE/opened"), not the new folder"
    [[ ! -e "$HOME_DIR/migration.json" && ! -e "$HOME_DIR/migration.json.tmp" ]] ||
        fail "$label: the marker is still there"
    [[ "$(sqlite3 -batch "$target/app.db" "SELECT COUNT(*) FROM notes" 2>&1)" == "$NOTES" ]] ||
        fail "$label: the new folder's database does not hold the $NOTES notes"
    [[ "$(sqlite3 -batch "$target/app.db" "PRAGMA integrity_check" 2>&1)" == ok ]] ||
        fail "$label: the moved database is damaged"
    local f
    for f in "${FILES[@]}"; do
        cmp -s "$PRISTINE/$f" "$target/$f" || fail "$label: $f did not arrive intact"
    done
    # Every regular file in the new folder: the moved ones and, when the
    # folder held a database, that one under one archive name.
    local expected actual archived
    expected=$(printf '%s\n' app.db "${FILES[@]}" | sort)
    actual=$(cd "$target" && find . -type f ! -name _REPLACED_README.txt \
        ! -name 'app.db.before-migrate-*' | sed 's|^\./||' | sort)
    [[ "$actual" == "$expected" ]] ||
        fail "$label: the new folder holds other files:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
    archived=$(find "$target" -maxdepth 1 -name 'app.db.before-migrate-*')
    if ((prefilled)); then
        [[ $(echo "$archived" | wc -l) == 1 ]] && cmp -s "$OLDER_DB" "$archived" ||
            fail "$label: the older database was not set aside once: ${archived:-none}"
    else
        [[ -z "$archived" ]] || fail "$label: the move's own copy was set aside: $archived"
    fi
    [[ -f "$HOME_DIR/_MIGRATED_README.txt" ]] || fail "$label: no note in the old folder"
}

# One move without a kill, traced: how many renames and unlinks it makes.
#   reference <label> <target> <prefilled>
reference() {
    local label=$1 target=$2 prefilled=$3
    prepare "$target" "$prefilled"
    ASAN_OPTIONS=$TRACED_ASAN_OPTIONS strace -f -qq -o "$CASE/trace" -e trace=rename,unlink \
        "$DRIVER" "$HOME_DIR" >"$CASE/opened" 2>"$CASE/log" ||
        fail "$label: the move failed: $(cat "$CASE/log")"
    check "$label, not killed" "$target" "$prefilled"
    grep -q '跳过指向上层目录的链接' "$CASE/log" || fail "$label: the looping links were not logged"
    RENAMES=$(grep -c ' rename(' "$CASE/trace")
    UNLINKS=$(grep -c ' unlink(' "$CASE/trace")
    ((RENAMES > 0 && UNLINKS > 0)) || fail "$label: no rename or unlink was traced"
}

# Starts once under strace, which kills the process as it makes the chosen
# call; then starts again and checks that the move is finished.
#   kill_at <label> <target> <prefilled> <strace arguments...>
kill_at() {
    local label=$1 target=$2 prefilled=$3
    shift 3
    prepare "$target" "$prefilled"
    # (The shell's own "Killed" notice is not wanted in the test's output.)
    {
        ASAN_OPTIONS=$TRACED_ASAN_OPTIONS strace -qq -o /dev/null "$@" "$DRIVER" "$HOME_DIR" \
            >/dev/null 2>"$CASE/killed.log"
    } 2>/dev/null
    local rc=$?
    ((rc == 137)) || fail "$label: the start was not killed (exit $rc): $(tail -n 3 "$CASE/killed.log")"
    "$DRIVER" "$HOME_DIR" >"$CASE/opened" 2>"$CASE/log" ||
        fail "$label: the next start failed: $(cat "$CASE/log")"
    check "$label" "$target" "$prefilled"
    KILLS=$((KILLS + 1))
}

KILLS=0
SUMMARY=
for move in copy rename prefilled; do
    case $move in
        copy) target="$OTHER_FS/new data" prefilled=0 ;;
        rename) target="$WORK/new data" prefilled=0 ;;
        prefilled) target="$OTHER_FS/new data" prefilled=1 ;;
    esac
    reference "$move" "$target" "$prefilled"
    SUMMARY+="${SUMMARY:+; }$move: $RENAMES renames, $UNLINKS unlinks"
    for ((n = 1; n <= RENAMES; n++)); do
        kill_at "$move, rename $n of $RENAMES" "$target" "$prefilled" \
            -e trace=rename -e inject=rename:signal=KILL:when=$n
    done
    for ((n = 1; n <= UNLINKS; n++)); do
        kill_at "$move, unlink $n of $UNLINKS" "$target" "$prefilled" \
            -e trace=unlink -e inject=unlink:signal=KILL:when=$n
    done
    if [[ $move != rename ]]; then
        # In the middle of a copied file: the database, then an image.
        for partial in app.db vl_assets/images/a.png; do
            kill_at "$move, second write of $partial" "$target" "$prefilled" \
                -P "$target/$partial.vl-migrating" -e trace=write -e inject=write:signal=KILL:when=2
        done
    fi
done
echo "ok: $KILLS kills during a move, each finished by the next start ($SUMMARY)"
