#!/usr/bin/env bash
# Benchmark of an idle daemon (not a test): cirradd indexes a synchronised
# folder of many files against the emulator of the service, then sits idle;
# its CPU time and resident memory are sampled over a while.
# Limits: under 1% of one core and under 40 MiB resident.
#
#   bench/daemon_idle_bench.sh [BUILD_DIR]          2,000 files, 20 s (CI)
#   bench/daemon_idle_bench.sh [BUILD_DIR] --full   100,000 files, 60 s
#
# Upload and download are switched off in the daemon's settings so that the
# figures are those of the indexes and the control loop alone (no transfer
# of the whole tree to the emulator first).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
MODE=${2:-}
case "$BUILD" in --full) MODE=--full; BUILD=$SRC/build ;; esac
if [ "$MODE" = "--full" ]; then FOLDERS=1000; PER=100; SECONDS_IDLE=60
else FOLDERS=20; PER=100; SECONDS_IDLE=20; fi

cmake --build "$BUILD" --target cirradd cirrad_emu -j4 >/dev/null
EMU_BIN=$(find "$BUILD" -name cirrad_emu -type f -perm -u+x | head -n 1)
WORK=$(mktemp -d /tmp/cirrad_idle_bench.XXXXXX)
EMU_PID=""
DAEMON_PID=""
cleanup() {
  [ -z "$DAEMON_PID" ] || kill "$DAEMON_PID" 2>/dev/null || true
  [ -z "$EMU_PID" ] || kill "$EMU_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

HOME_DIR="$WORK/home"
ROOT_DIR="$HOME_DIR/sync"
mkdir -p "$WORK/app/etc" "$WORK/emu" "$WORK/platform" "$HOME_DIR/.cirrad" \
  "$ROOT_DIR" "$WORK/volumes/volume1/.@tmp"
echo "making $((FOLDERS * PER)) files in $FOLDERS folders"
for f in $(seq "$FOLDERS"); do
  mkdir "$ROOT_DIR/d$f"
  (cd "$ROOT_DIR/d$f" && for i in $(seq "$PER"); do : >"f$i"; done)
done

TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"$EMU_BIN" --data "$WORK/emu" --port 0 --port-file "$WORK/emu.port" \
  --token "$TOKEN" >"$WORK/emu.log" 2>&1 &
EMU_PID=$!
for _ in $(seq 100); do [ -s "$WORK/emu.port" ] && break; sleep 0.1; done
BASE="http://127.0.0.1:$(tr -d ' \n' <"$WORK/emu.port")"
cat >"$WORK/app/etc/service.json" <<EOF
{ "oauth_url": "$BASE", "api_url": "$BASE", "web_url": "$BASE/client/disk",
  "redirect_url": "http://127.0.0.1/cirrad/oauth",
  "client_id": "0123456789abcdef0123456789abcdef" }
EOF
( umask 077
  printf '{ "access_token": "%s", "refresh_token": "%s" }\n' "$TOKEN" "$TOKEN" \
    >"$HOME_DIR/.cirrad/auth.json" )
cat >"$HOME_DIR/.cirrad/cirrad_setting.json" <<EOF
{ "local_root": "$ROOT_DIR", "size_limit": 0, "upload_limit": 0,
  "download_limit": 0, "upload": false, "download": false,
  "delete_remote": false, "delete_local": false, "version": 2,
  "filter_extname": [], "user_def_extname": [], "filter_path": [] }
EOF

START=$(date +%s.%N)
env HOME="$HOME_DIR" USER="$(id -un)" CIRRAD_APP_ROOT="$WORK/app" \
  CIRRAD_PLATFORM_ROOT="$WORK/platform" CIRRAD_VOLUME_ROOT="$WORK/volumes" \
  "$BUILD/cirradd" "$WORK/daemon.log" 2>"$WORK/daemon.err" &
DAEMON_PID=$!

WANT=$((FOLDERS * PER + FOLDERS))
DB="$HOME_DIR/.cirrad/test.db"
while :; do
  kill -0 "$DAEMON_PID" 2>/dev/null || { echo "daemon ended, see log" >&2; tail "$WORK/daemon.log"; exit 1; }
  N=$(sqlite3 "$DB" "SELECT COUNT(*) FROM LocalFiles;" 2>/dev/null || echo 0)
  [ "${N:-0}" -ge "$WANT" ] && break
  sleep 0.5
done
INDEXED=$(date +%s.%N)
echo "local index of $N rows after $(awk -v a="$START" -v b="$INDEXED" 'BEGIN{printf "%.1f", b-a}') s"
sleep 10  # let the first cycle and the remote check pass

TCK=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat"; }
C0=$(cpu)
T0=$(date +%s.%N)
MAXRSS=0
for _ in $(seq "$SECONDS_IDLE"); do
  RSS=$(awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON_PID/status")
  [ "$RSS" -gt "$MAXRSS" ] && MAXRSS=$RSS
  sleep 1
done
C1=$(cpu)
T1=$(date +%s.%N)
awk -v c0="$C0" -v c1="$C1" -v t0="$T0" -v t1="$T1" -v tck="$TCK" \
    -v rss="$MAXRSS" 'BEGIN {
  pct = 100 * (c1 - c0) / tck / (t1 - t0); mib = rss / 1024
  printf "idle over %.1f s: cpu %.2f%% of one core, max resident %.1f MiB\n",
         t1 - t0, pct, mib
  ok = 1
  if (pct >= 1) { print "cpu above 1%"; ok = 0 }
  if (mib >= 40) { print "resident memory above 40 MiB"; ok = 0 }
  if (ok) print "within limits"
}'
