#!/usr/bin/env bash
# The main job for a newcomer: installs the dependencies, builds the app,
# installs it into a local app root (./demo/app) and runs it the way a NAS
# administrator would, against the project's emulator of the cloud drive
# service:
#   cirradctl enable USER; cirradctl login USER CODE; cirradctl startall;
#   (files appear on both sides and are synchronised)
#   cirradctl status USER; cirradctl stopall
# Needs root: the daemon runs as a throw-away Unix user made for the demo and
# removed at the end.
# Usage: scripts/demo.sh [--no-install] [--keep] [--web]
#   --keep  leave ./demo (drive, home folder, logs) in place for a look
#   --web   at the end keep the web page running (lighttpd on 127.0.0.1,
#           port $DEMO_WEB_PORT or 18081) until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
install=1
keep=0
web=0
for a in "$@"; do
  case "$a" in
    --no-install) install=0 ;;
    --keep) keep=1 ;;
    --web) web=1 ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "run the demo as root (it makes a throw-away user)" >&2; exit 1; }
[ "$install" -eq 0 ] || bash scripts/install-deps.sh

BUILD="$ROOT/build/demo"
DEMO="$ROOT/demo"
APP="$DEMO/app"
echo "== Building and installing into $APP"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRRAD_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" >/dev/null
rm -rf "$DEMO"
cmake --install "$BUILD" --prefix "$APP" >/dev/null
find "$APP" -type f | sed "s|^$ROOT/|  |" | sort

DEMO_USER="cirrad_demo$$"
HOME_DIR="$DEMO/home/$DEMO_USER"
EMU_DIR="$DEMO/drive"
export CIRRAD_APP_ROOT="$APP"
export CIRRAD_PLATFORM_ROOT="$DEMO/platform"
export CIRRAD_VOLUME_ROOT="$DEMO/volumes"
export CIRRAD_CRON_DIR="$DEMO/cron.d"
mkdir -p "$APP/etc" "$EMU_DIR" "$CIRRAD_PLATFORM_ROOT" "$CIRRAD_CRON_DIR" \
  "$CIRRAD_VOLUME_ROOT/volume1/.@tmp" "$DEMO/home" "$DEMO/log"
chmod 1777 "$CIRRAD_VOLUME_ROOT/volume1/.@tmp"
chmod 755 "$DEMO" "$DEMO/home"

CLIENT_ID=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
WEB_PORT="${DEMO_WEB_PORT:-18081}"
REDIRECT="http://127.0.0.1:$WEB_PORT/cgi-bin/cirrad.cgi?act=login"

EMU_PID=""
WEB_PID=""
cleanup() {
  set +e
  [ -z "$WEB_PID" ] || kill "$WEB_PID" 2>/dev/null
  "$APP/bin/cirradctl" stopall >/dev/null 2>&1
  [ -z "$EMU_PID" ] || kill "$EMU_PID" 2>/dev/null
  id "$DEMO_USER" >/dev/null 2>&1 && userdel "$DEMO_USER" >/dev/null 2>&1
  [ "$keep" -eq 1 ] || rm -rf "$DEMO"
}
trap cleanup EXIT INT TERM

echo "== Starting the cloud drive emulator (drive kept in $EMU_DIR/disk)"
"$BUILD/tools/cirrad_emu" --data "$EMU_DIR" --port 0 --port-file "$DEMO/emu.port" \
  --client-id "$CLIENT_ID" --client-secret "$SECRET" --redirect-url "$REDIRECT" \
  >"$DEMO/log/emulator.log" 2>&1 &
EMU_PID=$!
for _ in $(seq 50); do [ -s "$DEMO/emu.port" ] && break; sleep 0.1; done
PORT=$(cat "$DEMO/emu.port")
URL="http://127.0.0.1:$PORT"
cat >"$APP/etc/service.json" <<JSON
{ "oauth_url": "$URL", "api_url": "$URL", "web_url": "$URL",
  "redirect_url": "$REDIRECT", "client_id": "$CLIENT_ID" }
JSON
chmod 644 "$APP/etc/service.json"
( umask 077; printf '{ "client_secret": "%s" }\n' "$SECRET" >"$APP/etc/service_secret.json" )

echo "== Making the NAS user $DEMO_USER (home $HOME_DIR)"
useradd -M -d "$HOME_DIR" -s /usr/sbin/nologin "$DEMO_USER"
mkdir -p "$HOME_DIR/cirrad"
echo "hello from the NAS" >"$HOME_DIR/cirrad/from-nas.txt"
mkdir -p "$HOME_DIR/cirrad/photos"
head -c 300000 /dev/urandom >"$HOME_DIR/cirrad/photos/holiday.jpg"
chown -R "$DEMO_USER:" "$HOME_DIR"
mkdir -p "$EMU_DIR/disk/reports"
echo "hello from the cloud drive" >"$EMU_DIR/disk/from-drive.txt"
echo "quarterly figures" >"$EMU_DIR/disk/reports/q4.txt"

CTL="$APP/bin/cirradctl"
echo "== cirradctl enable $DEMO_USER"
"$CTL" enable "$DEMO_USER" 2>>"$DEMO/log/cirradctl.log"
echo "== cirradctl loginurl"
LOGIN_URL=$("$CTL" loginurl 2>>"$DEMO/log/cirradctl.log")
echo "   $LOGIN_URL"
# The user would open the address in a browser, press "Allow" on the
# consent page and be sent back with a code; curl posts that button.
CODE=$(curl -s -o /dev/null -w '%{redirect_url}' \
  --data "${LOGIN_URL#*\?}&state=demo&decision=allow" "${LOGIN_URL%%\?*}" |
  sed -n 's/.*[?&]code=\([^&]*\).*/\1/p')
[ -n "$CODE" ] || { echo "no login code from the emulator" >&2; exit 1; }
echo "== cirradctl login $DEMO_USER <code>"
"$CTL" login "$DEMO_USER" "$CODE" 2>>"$DEMO/log/cirradctl.log"
echo "== cirradctl startall"
"$CTL" startall 2>>"$DEMO/log/cirradctl.log"

echo "== Waiting for both sides to agree (the daemon waits 10 quiet seconds after local changes)"
synced() {
  [ -f "$HOME_DIR/cirrad/from-drive.txt" ] && [ -f "$HOME_DIR/cirrad/reports/q4.txt" ] &&
    [ -f "$EMU_DIR/disk/from-nas.txt" ] && [ -f "$EMU_DIR/disk/photos/holiday.jpg" ] &&
    cmp -s "$HOME_DIR/cirrad/photos/holiday.jpg" "$EMU_DIR/disk/photos/holiday.jpg"
}
ok=0
for i in $(seq 180); do
  if synced; then ok=1; echo "   in sync after ${i}s"; break; fi
  sleep 1
done

if [ "$ok" -eq 1 ]; then
  echo "== Editing from-nas.txt on the NAS"
  echo "edited on the NAS" >>"$HOME_DIR/cirrad/from-nas.txt"
  ok=0
  for i in $(seq 120); do
    if cmp -s "$HOME_DIR/cirrad/from-nas.txt" "$EMU_DIR/disk/from-nas.txt"; then
      ok=1; echo "   uploaded after ${i}s"; break
    fi
    sleep 1
  done
fi

echo "== cirradctl status $DEMO_USER"
"$CTL" status "$DEMO_USER" 2>>"$DEMO/log/cirradctl.log" || true
echo "== The web page and its back end behind lighttpd (127.0.0.1:$WEB_PORT)"
bash "$ROOT/scripts/run-web.sh" --port "$WEB_PORT" --app-root "$APP" \
  --state-dir "$DEMO/web" >"$DEMO/log/web.log" 2>&1 &
WEB_PID=$!
SID=$("$APP/bin/cirrad_adminlogin" --no-password "$DEMO_USER")
CGI="http://127.0.0.1:$WEB_PORT/cgi-bin/cirrad.cgi"
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$WEB_PORT/" && break; sleep 0.1; done
for act in check_enable check_login userinfo; do
  echo "   $act: $(curl -s --data "sid=$SID&act=$act" "$CGI")"
done
echo "   list_dir /: $(curl -s --data "sid=$SID&act=list_dir&id=1&path=/" "$CGI")"
echo "== The synchronised folder on the NAS"
(cd "$HOME_DIR/cirrad" && find . -type f | sort | sed 's/^/   /')
echo "== The cloud drive"
(cd "$EMU_DIR/disk" && find . -type f | sort | sed 's/^/   /')
echo "== cirradctl stopall"
"$CTL" stopall 2>>"$DEMO/log/cirradctl.log"
if [ "$ok" -ne 1 ]; then
  echo "The two sides did not agree in time; logs in $DEMO/log and $HOME_DIR/.cirrad" >&2
  keep=1
  exit 1
fi
echo "Demo finished: both sides hold the same files."
if [ "$web" -eq 1 ]; then
  "$CTL" startall 2>>"$DEMO/log/cirradctl.log"
  echo "== The web page: http://127.0.0.1:$WEB_PORT/?sid=$SID (Ctrl-C ends the demo)"
  wait "$WEB_PID" || true
fi
