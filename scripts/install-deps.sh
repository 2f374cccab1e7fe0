#!/usr/bin/env bash
# The one list of Debian packages that building and testing Velmora needs.
# Idempotent and non-interactive: installs only what is missing.
set -euo pipefail

PACKAGES=(
    build-essential
    cmake
    ninja-build
    lld
    pkg-config
    sqlite3
    libsqlite3-dev
    tzdata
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
    libcli11-dev
    argon2
    xvfb
    xauth
    dbus
    webkit2gtk-driver
    libgl1-mesa-dri
    imagemagick
    xdotool
    dunst
    strace
    openbox
    wmctrl
    xclip
    libfontconfig-dev
    zenity
    libayatana-appindicator3-1
    fonts-wqy-microhei
    libzip-dev
    libcurl4-openssl-dev
    python3
    unzip
    zip
    curl
    python3-cryptography
    fortunes-zh
    libpugixml-dev
    libfreexl-dev
    libuchardet-dev
    libpoppler-cpp-dev
    libyaml-cpp-dev
    python3-openpyxl
    poppler-utils
    libreoffice-writer-nogui
    libreoffice-calc-nogui
    libcmark-gfm-dev
    libcmark-gfm-extensions-dev
    libre2-dev
    libstb-dev
    libwebp-dev
    libxml2-utils
    python3-docx
    python3-zeroconf
    openssl
    iproute2
    python3-html5lib
    pandoc
    chromium
    rclone
    apache2
    apache2-utils
    nginx
    libnginx-mod-http-dav-ext
    wrk
    awscli
    libsodium-dev
    minisign
    x11-utils
    jq
    time
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

# node and npm for the end-to-end tests and the shell benchmark (tests/e2e):
# Debian's packages only where no node is on PATH, since a machine may have
# its own node, which Debian's npm package would conflict with.
if ! command -v node >/dev/null 2>&1; then
    missing+=(nodejs npm)
fi

# The S3 tests and benchmark run moto's server (with boto3/botocore, which
# also make the reference presigned URLs). Debian has no moto package: it
# comes with Python from PyPI (pip install "moto[server]" boto3).
have_s3_peers() {
    command -v moto_server >/dev/null 2>&1 && python3 -c 'import moto, boto3, botocore' 2>/dev/null
}

check_s3_peers() {
    # Debian packages no moto: take it from PyPI when pip may install here.
    if ! have_s3_peers && python3 -m pip --version >/dev/null 2>&1; then
        python3 -m pip install -q 'moto[server]' boto3 >/dev/null 2>&1 || true
    fi
    if ! have_s3_peers; then
        # Only the S3 tests need them; the program itself builds and runs without.
        echo "install-deps: warning: moto's S3 server and boto3 are missing for python3 ($(command -v python3 || echo none));" >&2
        echo "install-deps: the S3 tests fail without them. Install them with: python3 -m pip install 'moto[server]' boto3" >&2
    fi
}

if [ ${#missing[@]} -eq 0 ]; then
    check_s3_peers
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
check_s3_peers
