#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages.
# Safe to run again. Must run as root (or through sudo).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The NAS is 32-bit x86: the i386 libraries let us build and test that target.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config git ca-certificates \
  libcurl4-openssl-dev libjson-c-dev libsqlite3-dev libssl-dev \
  libcpp-httplib-dev libgtest-dev googletest \
  sqlite3 curl openssl daemontools dpkg procps psmisc cron passwd \
  g++-multilib qemu-user gnuplot-nox \
  libcurl4-openssl-dev:i386 libjson-c-dev:i386 libsqlite3-dev:i386 libssl-dev:i386
# Fuzzing of the parsers of outside input: clang's libFuzzer and sanitizers.
$SUDO apt-get install -y --no-install-recommends clang libclang-rt-14-dev
# The release build's static checks (.clang-tidy) and the sources' layout
# (.clang-format).
$SUDO apt-get install -y --no-install-recommends clang-tidy clang-format
# The emulator of the cloud drive service links cpp-httplib; the 32-bit build
# needs its i386 library too.
$SUDO apt-get install -y --no-install-recommends libcpp-httplib-dev:i386
# The web server that runs the web back end, and PAM for the stand-in of the
# NAS administration's login.
$SUDO apt-get install -y --no-install-recommends lighttpd libpam0g-dev

# The web page's test: Debian's Chromium is the browser, driven by
# playwright-core from npm (pinned in tests/browser/package-lock.json; it
# never downloads a browser of its own).
$SUDO apt-get install -y --no-install-recommends chromium
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
(cd "$(dirname "$0")/../tests/browser" &&
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)

# The demo's scripted tour reads the web back end's JSON answers.
$SUDO apt-get install -y --no-install-recommends jq
