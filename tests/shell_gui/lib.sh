# Helpers of the window tests, sourced by each script.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    local end=$((SECONDS + seconds))
    while ((SECONDS < end)); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

# A private home with its own XDG folders, so that the program, WebKit, Mesa
# and GTK write nothing outside the test's folder. Sets WORK and APP_HOME and
# exports HOME and XDG_*; the caller removes WORK.
make_private_home() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/vl-shell-gui.XXXXXX")
    export HOME="$WORK/home"
    export XDG_DATA_HOME="$WORK/data"
    export XDG_CONFIG_HOME="$WORK/config"
    export XDG_CACHE_HOME="$WORK/cache"
    export XDG_RUNTIME_DIR="$WORK/run"
    mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset VL_DATA_DIR VL_AUTOMATION VL_FORCE_BUILD_FAILURE
    APP_HOME="$XDG_DATA_HOME/com.orvane.vl"
}

# Runs this script again inside a fresh X server (1920x1080) with its own
# session bus, with "--inside" and the given arguments.
rerun_in_x_session() {
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$0" --inside "$@"
}
