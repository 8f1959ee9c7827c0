#!/usr/bin/env bash
# Starts the emulator of the cloud drive service for a demo or a manual try:
# builds it when needed, then serves the drive kept in DATA_DIR on PORT of
# 127.0.0.1 until Ctrl-C.
# Usage: scripts/run-emulator.sh [DATA_DIR] [PORT] [extra cirrad_emu options]
#   DATA_DIR defaults to ./demo/emulator, PORT to 8080 (0 = any free port).
#   The access token "demo-token" is accepted; more with --token T.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DATA="${1:-$ROOT/demo/emulator}"
PORT="${2:-8080}"
shift $(( $# > 2 ? 2 : $# ))
BUILD="${CIRRAD_BUILD_DIR:-$ROOT/build/demo}"
EMU="$BUILD/tools/cirrad_emu"
if [ ! -x "$EMU" ]; then
  echo "Building the emulator in $BUILD ..."
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRRAD_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target cirrad_emu -j"$(nproc)" >/dev/null
fi
mkdir -p "$DATA"
cat <<HELP
Drive files live in $DATA/disk (put files there, or watch what arrives).
Try, once it listens:
  curl -H 'Authorization: OAuth demo-token' 'http://127.0.0.1:$PORT/v1/disk/'
  curl -H 'Authorization: OAuth demo-token' 'http://127.0.0.1:$PORT/v1/disk/resources?path=%2F&limit=100'
  curl -s 'http://127.0.0.1:$PORT/_emu/counters'
Stop with Ctrl-C.
HELP
exec "$EMU" --data "$DATA" --port "$PORT" --token demo-token "$@"
