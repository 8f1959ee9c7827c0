#!/usr/bin/env bash
# The main job for a newcomer: installs the dependencies, builds the app and
# installs it into a local app root (./demo/app), ready to run against the
# built-in emulator of the cloud drive service.
# Usage: scripts/demo.sh [--no-install]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
[ "${1:-}" = "--no-install" ] || bash scripts/install-deps.sh

BUILD="$ROOT/build/demo"
APP="$ROOT/demo/app"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRRAD_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" >/dev/null
cmake --install "$BUILD" --prefix "$APP" >/dev/null
mkdir -p "$APP/etc"
echo "Installed into $APP:"
find "$APP" -type f | sed "s|^$ROOT/||" | sort
