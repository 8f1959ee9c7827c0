#!/usr/bin/env bash
# Benchmark of the daemon's pacing (not a test): requests sent to the
# emulator of the service and processor time of cirradd in three cases,
# each with a daemon and emulator of its own, run side by side:
#   idle      - a small folder, everything synchronised (the baseline)
#   unsettled - the same, plus one file whose download link always fails
#   conflict  - one file changed on both sides (requests until settled)
# It prints requests per minute and the share of a core of the first two
# over the same window, the ratio unsettled/idle, and the requests the
# conflict took.
# Limits: idle and unsettled under 1% of a core, unsettled at most a few
# requests a minute (under 10), the conflict within 30 requests.
#
#   bench/pacing_bench.sh [BUILD_DIR]          60 s window
#   bench/pacing_bench.sh [BUILD_DIR] --full   300 s window (the backoff at
#                                              its longest delay)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
MODE=${2:-}
case "$BUILD" in --full) MODE=--full; BUILD=$SRC/build ;; esac
WINDOW=60
[ "$MODE" = "--full" ] && WINDOW=300

cmake --build "$BUILD" --target cirradd cirrad_emu -j4 >/dev/null
EMU_BIN=$(find "$BUILD" -name cirrad_emu -type f -perm -u+x | head -n 1)
WORK=$(mktemp -d /tmp/cirrad_pacing_bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_case NAME: emulator and configuration of one case below $WORK/NAME;
# the daemon is started by run_daemon once the trees are in place.
start_case() {
  local c="$WORK/$1"
  mkdir -p "$c/app/etc" "$c/emu" "$c/platform" "$c/home/.cirrad" \
    "$c/home/sync" "$c/volumes/volume1/.@tmp"
  local token
  token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  "$EMU_BIN" --data "$c/emu" --port 0 --port-file "$c/emu.port" \
    --token "$token" >"$c/emu.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$c/emu.port" ] && break; sleep 0.1; done
  local base="http://127.0.0.1:$(tr -d ' \n' <"$c/emu.port")"
  echo "$base" >"$c/base"
  cat >"$c/app/etc/service.json" <<EOF
{ "oauth_url": "$base", "api_url": "$base", "web_url": "$base/client/disk",
  "redirect_url": "http://127.0.0.1/cirrad/oauth",
  "client_id": "0123456789abcdef0123456789abcdef" }
EOF
  ( umask 077
    printf '{ "access_token": "%s", "refresh_token": "%s" }\n' "$token" "$token" \
      >"$c/home/.cirrad/auth.json" )
  cat >"$c/home/.cirrad/cirrad_setting.json" <<EOF
{ "local_root": "$c/home/sync", "size_limit": 0, "upload_limit": 0,
  "download_limit": 0, "upload": true, "download": true,
  "delete_remote": true, "delete_local": true, "version": 2,
  "filter_extname": [], "user_def_extname": [], "filter_path": [] }
EOF
}

run_daemon() {
  local c="$WORK/$1"
  env HOME="$c/home" USER="$(id -un)" CIRRAD_APP_ROOT="$c/app" \
    CIRRAD_PLATFORM_ROOT="$c/platform" CIRRAD_VOLUME_ROOT="$c/volumes" \
    "$BUILD/cirradd" "$c/daemon.log" 2>"$c/daemon.err" &
  echo $! >"$c/pid"
  PIDS+=($!)
}

emu() { curl -s -X POST "$(cat "$WORK/$1/base")/_emu/$2" >/dev/null; }
total() {
  curl -s "$(cat "$WORK/$1/base")/_emu/counters" |
    sed -n 's/.*"total": *\([0-9]*\).*/\1/p'
}
cpu() { awk '{print $14 + $15}' "/proc/$(cat "$WORK/$1/pid")/stat"; }

# A small synchronised folder for idle and unsettled: 20 folders of 10
# files, on both sides with the same content (recorded by the first cycles).
for name in idle unsettled; do
  start_case "$name"
  for d in $(seq 20); do
    mkdir -p "$WORK/$name/home/sync/d$d" "$WORK/$name/emu/disk/d$d"
    for i in $(seq 10); do
      echo "$d.$i" >"$WORK/$name/home/sync/d$d/f$i"
      cp -p "$WORK/$name/home/sync/d$d/f$i" "$WORK/$name/emu/disk/d$d/f$i"
    done
  done
done
echo "B" >"$WORK/unsettled/emu/disk/bad.txt"
emu unsettled "fault?name=download_link_status&path=/bad.txt&value=500"

start_case conflict
echo "nas version" >"$WORK/conflict/home/sync/c.txt"
echo "drive version" >"$WORK/conflict/emu/disk/c.txt"
touch -d '2020-01-01 00:00:10' "$WORK/conflict/emu/disk/c.txt"

for name in idle unsettled conflict; do run_daemon "$name"; done
echo "daemons started; settling for 30 s"
sleep 30

# Window: requests and processor time of idle and unsettled side by side;
# the conflict's requests are counted from its start.
TCK=$(getconf CLK_TCK)
for name in idle unsettled; do emu "$name" reset_counters; done
I0=$(cpu idle); U0=$(cpu unsettled)
T0=$(date +%s.%N)
sleep "$WINDOW"
I1=$(cpu idle); U1=$(cpu unsettled)
T1=$(date +%s.%N)
IR=$(total idle); UR=$(total unsettled); CR=$(total conflict)
CFILES=$(ls "$WORK/conflict/home/sync" | tr '\n' ' ')

awk -v i0="$I0" -v i1="$I1" -v u0="$U0" -v u1="$U1" -v t0="$T0" -v t1="$T1" \
    -v tck="$TCK" -v ir="$IR" -v ur="$UR" -v cr="$CR" -v cf="$CFILES" 'BEGIN {
  s = t1 - t0
  ip = 100 * (i1 - i0) / tck / s; up = 100 * (u1 - u0) / tck / s
  irm = ir * 60 / s; urm = ur * 60 / s
  printf "window %.0f s\n", s
  printf "idle:      %5.1f requests/min, cpu %.2f%% of one core\n", irm, ip
  printf "unsettled: %5.1f requests/min, cpu %.2f%% of one core\n", urm, up
  if (irm > 0) printf "ratio unsettled/idle: requests %.2f", urm / irm
  else printf "ratio unsettled/idle: requests (idle sent none)"
  if (ip > 0) printf ", cpu %.2f\n", up / ip; else printf "\n"
  printf "conflict:  %d requests in all (NAS now holds: %s)\n", cr, cf
  ok = 1
  if (ip >= 1 || up >= 1) { print "cpu above 1%"; ok = 0 }
  if (urm >= 10) { print "unsettled path: 10 requests a minute or more"; ok = 0 }
  if (cr > 30) { print "conflict took more than 30 requests"; ok = 0 }
  if (ok) print "within limits"
}'
