#!/usr/bin/env bash
# The one list of Debian packages that building and testing Velmora needs.
# Idempotent and non-interactive: installs only what is missing.
set -euo pipefail

PACKAGES=(
    build-essential
    cmake
    ninja-build
    pkg-config
    sqlite3
    libsqlite3-dev
    libfmt-dev
    nlohmann-json3-dev
    libssl-dev
    libargon2-dev
    libboost-dev
    libgumbo-dev
    libbrotli-dev
    libgtk-3-dev
    libwebkit2gtk-4.1-dev
    libspdlog-dev
    libicu-dev
    libgtest-dev
    libgmock-dev
    libbenchmark-dev
    argon2
    xvfb
    xauth
    dbus
    webkit2gtk-driver
    libgl1-mesa-dri
    imagemagick
    xdotool
    zenity
    libayatana-appindicator3-1
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
