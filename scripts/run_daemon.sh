#!/usr/bin/env bash
# Runs the daemon cirradd for one user against the project's emulator of the
# cloud drive service, laid out the way the NAS runs it.
#
# Usage: scripts/run_daemon.sh [--build DIR] [--user NAME] [--dir DIR]
#   --build DIR  build folder with cirradd and cirrad_emu (built there when
#                missing; default build/run)
#   --user NAME  run the daemon as this Unix user through setuidgid (needs
#                root); default: the current user, started directly
#   --dir DIR    folder for everything below (default: a new temporary one)
#
# What DIR holds:
#   app/etc/service.json, service_secret.json  service settings -> emulator
#   home/.cirrad/auth.json                      the user's login (mode 0600)
#   home/.cirrad/cirrad_setting.json            written with the defaults by
#                                               the daemon at its first start
#   home/cirrad/                                the synchronised folder
#   emu/disk/                                   the drive, emulator side
#   volumes/volume1/.@tmp/                      staging area, mode 1777 as on
#                                               the NAS
#   log/daemon.log, emu.log
# The daemon's board: the Unix socket home/.cirrad/local_socket (connect and
# read, e.g. `nc -U`), or the file tables in home/.cirrad/test.db.
# Ctrl-C stops the daemon and the emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

BUILD="$ROOT/build/run"
RUN_USER=""
DIR=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --user) RUN_USER=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    *) sed -n '2,25p' "$0" >&2; exit 2 ;;
  esac
done

find_emu() { find "$BUILD" -name cirrad_emu -type f -perm -u+x 2>/dev/null | head -n 1; }
if [ ! -x "$BUILD/cirradd" ] || [ -z "$(find_emu)" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" --target cirradd cirrad_emu -j4 >/dev/null
fi
EMU_BIN=$(find_emu)
[ -n "$EMU_BIN" ] || { echo "cirrad_emu not found in $BUILD" >&2; exit 1; }

if [ -n "$RUN_USER" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "--user needs root" >&2; exit 1; }
  id "$RUN_USER" >/dev/null || exit 1
else
  RUN_USER=$(id -un)
fi
[ -n "$DIR" ] || DIR=$(mktemp -d /tmp/cirrad_run.XXXXXX)
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
HOME_DIR="$DIR/home"
mkdir -p "$DIR/app/etc" "$DIR/emu" "$DIR/platform" "$DIR/log" "$HOME_DIR/.cirrad" \
  "$HOME_DIR/cirrad" "$DIR/volumes/volume1/.@tmp"
chmod 1777 "$DIR/volumes/volume1/.@tmp" "$DIR/platform"

# A fresh random token known to the emulator only and kept in files.
TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
CLIENT_ID=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

EMU_PID=""
DAEMON_PID=""
cleanup() {
  [ -z "$DAEMON_PID" ] || kill "$DAEMON_PID" 2>/dev/null || true
  [ -z "$EMU_PID" ] || kill "$EMU_PID" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

rm -f "$DIR/emu.port"
"$EMU_BIN" --data "$DIR/emu" --port 0 --port-file "$DIR/emu.port" \
  --token "$TOKEN" --client-id "$CLIENT_ID" --client-secret "$SECRET" \
  >"$DIR/emu.log" 2>&1 &
EMU_PID=$!
for _ in $(seq 100); do
  [ -s "$DIR/emu.port" ] && break
  sleep 0.1
done
[ -s "$DIR/emu.port" ] || { echo "emulator did not start, see $DIR/emu.log" >&2; exit 1; }
PORT=$(tr -d ' \n' <"$DIR/emu.port")
BASE="http://127.0.0.1:$PORT"

cat >"$DIR/app/etc/service.json" <<EOF
{ "oauth_url": "$BASE", "api_url": "$BASE", "web_url": "$BASE/client/disk",
  "redirect_url": "http://127.0.0.1/cirrad/oauth", "client_id": "$CLIENT_ID" }
EOF
( umask 077
  printf '{ "client_secret": "%s" }\n' "$SECRET" >"$DIR/app/etc/service_secret.json"
  printf '{ "access_token": "%s", "refresh_token": "%s" }\n' "$TOKEN" "$TOKEN" \
    >"$HOME_DIR/.cirrad/auth.json" )

if [ "$RUN_USER" != "$(id -un)" ]; then
  chown -R "$RUN_USER" "$HOME_DIR" "$DIR/log"
  chmod 755 "$DIR"
fi

ENV=(env HOME="$HOME_DIR" USER="$RUN_USER" CIRRAD_APP_ROOT="$DIR/app"
     CIRRAD_PLATFORM_ROOT="$DIR/platform" CIRRAD_VOLUME_ROOT="$DIR/volumes")
if [ "$RUN_USER" != "$(id -un)" ]; then
  "${ENV[@]}" setuidgid "$RUN_USER" "$BUILD/cirradd" "$DIR/log/daemon.log" &
else
  "${ENV[@]}" "$BUILD/cirradd" "$DIR/log/daemon.log" &
fi
DAEMON_PID=$!

echo "emulator:   $BASE (drive files in $DIR/emu/disk)"
echo "daemon:     pid $DAEMON_PID as $RUN_USER, log $DIR/log/daemon.log"
echo "sync folder: $HOME_DIR/cirrad"
echo "board:      $HOME_DIR/.cirrad/local_socket"
echo "Ctrl-C to stop."
wait "$DAEMON_PID" || true
DAEMON_PID=""
