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

# shellcheck source=bench/daemon_env.sh
source "$SRC/bench/daemon_env.sh"
bench_build cirradd cirrad_emu
TOP=$(mktemp -d /tmp/cirrad_pacing_bench.XXXXXX)
cleanup() {
  touch "$TOP/stop"
  wait 2>/dev/null || true
  rm -rf "$TOP"
}
trap cleanup EXIT

# run_case NAME PREPARE: one emulator and daemon (daemon_env.sh keeps one
# environment per shell, so each case lives in a subshell of its own until
# the benchmark ends). PREPARE fills the trees before the daemon starts; the
# case's address and daemon pid go to TOP/NAME.base and TOP/NAME.pid.
run_case() {
  local name=$1 prepare=$2
  (
    bench_env_start "$TOP/$name"
    bench_settings true true
    "$prepare"
    bench_daemon_start
    echo "$BASE" >"$TOP/$name.base"
    echo "$DAEMON_PID" >"$TOP/$name.pid"
    while [ ! -e "$TOP/stop" ]; do sleep 1; done
    bench_env_stop
  ) &
}

# A small folder, the same on both sides (recorded by the first cycles).
same_tree() {
  bench_make_tree "$ROOT_DIR" 20 10
  mkdir -p "$EMU_DISK"
  cp -a "$ROOT_DIR/." "$EMU_DISK/"
}
prepare_unsettled() {
  same_tree
  echo "B" >"$EMU_DISK/bad.txt"
  curl -s -X POST "$BASE/_emu/fault?name=download_link_status&path=/bad.txt&value=500" \
    >/dev/null
}
prepare_conflict() {
  mkdir -p "$EMU_DISK"
  echo "nas version" >"$ROOT_DIR/c.txt"
  echo "drive version" >"$EMU_DISK/c.txt"
  touch -d '2020-01-01 00:00:10' "$EMU_DISK/c.txt"
}

run_case idle same_tree
run_case unsettled prepare_unsettled
run_case conflict prepare_conflict
for name in idle unsettled conflict; do
  for _ in $(seq 100); do [ -s "$TOP/$name.pid" ] && break; sleep 0.1; done
done
echo "daemons started; settling for 30 s"
sleep 30

emu() { curl -s -X POST "$(cat "$TOP/$1.base")/_emu/$2" >/dev/null; }
total() {
  curl -s "$(cat "$TOP/$1.base")/_emu/counters" |
    sed -n 's/.*"total": *\([0-9]*\).*/\1/p'
}
cpu() { awk '{print $14 + $15}' "/proc/$(cat "$TOP/$1.pid")/stat"; }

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
CFILES=$(ls "$TOP/conflict/home/sync" | tr '\n' ' ')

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
