#!/bin/bash
# Who on the machine may read the library. With the usual umask 022, another
# user of the machine (uid 65534) can open nothing below the program's
# folders after a first start; a start after an earlier version left them
# open makes everything the owner's alone, with one log line, once; and a
# data folder the user chose keeps its own mode and the user's other files,
# while the library in it is the owner's alone. The test's own folders are
# open to other users, so that only the program's modes keep them out.
#   private_files.sh <velmora binary>
set -u
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" != --inside ]]; then
    # Below /tmp, which every user may search, whatever TMPDIR names.
    TMPDIR=/tmp make_private_home
    trap 'rm -rf "$WORK"' EXIT
    chmod 755 "$WORK" "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
    rerun_in_x_session "$1" "$WORK"
    exit $?
fi
BIN=$2 WORK=$3
trap stop_app EXIT
umask 022
OWN_FOLDERS=("$XDG_DATA_HOME/com.orvane.vl" "$XDG_CONFIG_HOME/com.orvane.vl"
             "$XDG_CACHE_HOME/com.orvane.vl")
TIGHTENED="仅本人可读写"

# True when another user can open the entry (list it, for a folder): as
# root tried as uid 65534; otherwise read off the permission bits (read for
# group or others on the entry, search on every folder above it).
other_user_opens() {
    local path=$1
    if [[ $EUID -eq 0 ]]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups -- \
            sh -c 'if [ -d "$1" ]; then ls -- "$1"; else head -c 1 -- "$1"; fi' sh "$path" \
            >/dev/null 2>&1
        return
    fi
    local bits up
    bits=$(stat -c %A "$path")
    [[ "${bits:4:1}${bits:7:1}" == *r* ]] || return 1
    up=$(dirname "$path")
    while :; do
        bits=$(stat -L -c %A "$up")
        [[ "${bits:6:1}${bits:9:1}" == *[xst]* ]] || return 1
        [[ "$up" == / ]] && return 0
        up=$(dirname "$up")
    done
}

# Fails when another user can open anything below the folders given (the
# folders themselves included; links are not followed).
expect_nothing_readable() {
    local found=()
    while IFS= read -r -d '' entry; do
        other_user_opens "$entry" && found+=("$(stat -c '%A' "$entry") $entry")
    done < <(find "$@" ! -type l -print0 2>/dev/null)
    ((${#found[@]} == 0)) || fail "another user can open: $(printf '\n  %s' "${found[@]}")"
}

# The check itself is sound: a file of the usual mode here is readable.
echo control >"$WORK/control"
other_user_opens "$WORK/control" || fail "the other user cannot reach the test's folders"

# A first start.
start_app first
wait_started first
stop_app
for name in app.db app.db-wal app.db-shm logs vl_assets vl-mcp.json default.lock; do
    [[ -e "${OWN_FOLDERS[0]}/$name" ]] || fail "the first start made no $name"
done
expect_nothing_readable "${OWN_FOLDERS[@]}"
logged first "$TIGHTENED" && fail "a first start found something to tighten"

# What an earlier version left: folders 0755, files 0644.
for folder in "${OWN_FOLDERS[@]}"; do
    [[ -e "$folder" ]] && chmod -R go+rX "$folder"
done
mkdir -p "${OWN_FOLDERS[0]}/crash"
echo "an old record" >"${OWN_FOLDERS[0]}/crash/crash-20260101.log"
other_user_opens "${OWN_FOLDERS[0]}/app.db" || fail "the old layout is not open"
start_app upgraded
wait_started upgraded
stop_app
expect_nothing_readable "${OWN_FOLDERS[@]}"
(($(grep -cF "$TIGHTENED" "$WORK/upgraded.out") == 1)) ||
    fail "the start after the earlier version did not log the tightening once"
start_app again
wait_started again
stop_app
logged again "$TIGHTENED" && fail "a later start tightened again"

# The home moved to another disk and linked back in its place, left open
# by an earlier version: the start tightens it where it lies, once.
MOVED="$WORK/other-disk/com.orvane.vl"
mkdir -p "$WORK/other-disk"
chmod 755 "$WORK/other-disk"
mv "${OWN_FOLDERS[0]}" "$MOVED"
ln -s "$MOVED" "${OWN_FOLDERS[0]}"
chmod -R go+rX "$MOVED"
echo "an old copy" >"$MOVED/app.db.bak-20260101-120000"
other_user_opens "$MOVED/app.db.bak-20260101-120000" || fail "the moved home is not open"
start_app linked
wait_started linked
stop_app
[[ -L "${OWN_FOLDERS[0]}" ]] || fail "the link to the moved home was replaced"
expect_nothing_readable "$MOVED"
(($(grep -cF "$TIGHTENED" "$WORK/linked.out") == 1)) ||
    fail "the start with a linked home did not log the tightening once"

# A data folder the user chose, open to others, with a file of the user's.
CHOSEN="$WORK/My Notes"
mkdir -m 755 "$CHOSEN"
echo "the user's own" >"$CHOSEN/keep.txt"
VL_DATA_DIR="$CHOSEN" start_app chosen
wait_started chosen
stop_app
[[ "$(stat -c %a "$CHOSEN")" == 755 ]] || fail "the chosen folder lost its mode"
other_user_opens "$CHOSEN/keep.txt" || fail "the user's own file was changed"
for name in app.db app.db-wal app.db-shm vl_assets pdfs sources; do
    [[ -e "$CHOSEN/$name" ]] || fail "no $name in the chosen folder"
    other_user_opens "$CHOSEN/$name" && fail "another user can open $name in the chosen folder"
done
expect_nothing_readable "$CHOSEN/vl_assets" "$CHOSEN/pdfs" "$CHOSEN/sources"
echo "ok: private files"
