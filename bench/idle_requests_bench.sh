#!/usr/bin/env bash
# Benchmark of the requests an idle daemon sends the service (not a test):
# listing and change-check requests per idle day, and the busiest minute.
# cirradd runs over a drive of FILES files in FOLDERS folders that is the
# same as the synchronised folder and has had no upload for years; upload
# and download are off, so nothing but the indexes talks to the service. The
# emulator answers every request DELAY ms late (the real service's round
# trip), which spreads the listing over time.
#
# A day cannot be waited for. The daemon runs with its coverage period and
# its check pause shortened (CIRRAD_REMOTE_WALK_SECONDS = PERIOD,
# CIRRAD_REMOTE_CHECK_SECONDS = CHECK); after its start walk, the emulator's
# counters are read ten times a second over CYCLES shortened periods. Every
# folder is listed once a period however short it is, so the listing
# requests of one measured period are those of one real period, and a day
# holds 86400/P of them (P = kRemoteCoveragePeriod in
# src/daemon/daemon_index.h). The checks of a day come from the pauses of
# the same file: 86400/(f Pm + (1-f) Pi), f being the share of measured
# checks that started a merge. The busiest minute holds one real turn (a
# check and its slice): the most requests the emulator counted in CHECK
# seconds, the listing part scaled by the real slice over the measured one,
# (Pi/P)/(CHECK/PERIOD) (1 when PERIOD/CHECK is P/Pi, as in the full runs).
#
#   bench/idle_requests_bench.sh [BUILD_DIR] [--files N] [--folders F]
#       [--delay-ms D] [--period S] [--check S] [--cycles K]
#   defaults: 2,000 files in 20 folders, no delay, period 36 s, check 1 s,
#   one cycle (CI); --walk is an old name of --period.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build
FILES=2000; FOLDERS=20; DELAY=0; PERIOD=36; CHECK=1; CYCLES=1
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { BUILD=$1; shift; }
while [ $# -gt 0 ]; do
  case "$1" in
    --files) FILES=$2; shift ;;
    --folders) FOLDERS=$2; shift ;;
    --delay-ms) DELAY=$2; shift ;;
    --period|--walk) PERIOD=$2; shift ;;
    --check) CHECK=$2; shift ;;
    --cycles) CYCLES=$2; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
PER=$((FILES / FOLDERS))
KEY="idle_requests.$FILES"
# shellcheck source=bench/daemon_env.sh
. "$SRC/bench/daemon_env.sh"

# The schedule constants of the remote updater, as the daemon is built.
constant() {
  sed -n "s/^constexpr int[0-9_t]* $1 = \([0-9]*\);.*/\1/p" "$SRC/src/daemon/daemon_index.h"
}
H=$(constant kRemoteCoveragePeriod); PI=$(constant kRemoteIdlePause)
PM=$(constant kRemoteMergedPause)
if [ -z "$H" ] || [ -z "$PI" ] || [ -z "$PM" ]; then
  echo "the updater's schedule constants are not in src/daemon/daemon_index.h" >&2
  exit 1
fi

[ -n "${EMU_BIN:-}" ] || bench_build cirradd cirrad_emu
trap bench_env_stop EXIT
# shellcheck disable=SC2034 # read by bench_env_start
EMU_ARGS="--delay-ms $DELAY"
bench_env_start "$(mktemp -d /tmp/cirrad_idle_requests_bench.XXXXXX)"
echo "making $((FOLDERS * PER)) files in $FOLDERS folders on each side"
bench_make_tree "$ROOT_DIR" "$FOLDERS" "$PER"
mkdir -p "$EMU_DISK"
bench_make_tree "$EMU_DISK" "$FOLDERS" "$PER"
# Nothing uploaded for years.
find "$EMU_DISK" -mindepth 1 -exec touch -h -d '2020-01-01 00:00:00' {} +
bench_settings false false

counters() {
  curl -sSf "$BASE/_emu/counters" |
    sed -n 's/.*"list": *\([0-9]*\).*"last_uploaded": *\([0-9]*\).*"total": *\([0-9]*\).*/\1 \2 \3/p'
}
# Lines of the daemon's log counted as they are written (the log wraps in
# place at 50 MiB, which a million files' walk passes several times):
# OVER complete merges, MERGED merges a check started, WALKED whole walks.
OVER=0; MERGED=0; WALKED=0
follow_log() {
  bench_log_new >"$WORK/log.new"
  OVER=$((OVER + $(grep -c 'UpdateRemoteTable over' "$WORK/log.new" || true)))
  MERGED=$((MERGED + $(grep -c 'List Remote fs' "$WORK/log.new" || true)))
  WALKED=$((WALKED + $(grep -c 'Walking the whole drive' "$WORK/log.new" || true)))
}
elapsed() { awk -v t0="$1" -v t="$(bench_now)" 'BEGIN{print t-t0}'; }

TIMELINE="$WORK/timeline"
CIRRAD_REMOTE_WALK_SECONDS=$PERIOD CIRRAD_REMOTE_CHECK_SECONDS=$CHECK bench_daemon_start
T0=$(bench_now)
# A guard against a daemon that never finishes its start walk, not a figure.
LIMIT=$((600 + FILES / 100 + 3 * FOLDERS * DELAY / 1000))
while follow_log && [ "$OVER" -lt 1 ]; do
  bench_daemon_alive || exit 1
  if [ "$(elapsed "$T0" | cut -d. -f1)" -gt "$LIMIT" ]; then
    echo "no start walk within $LIMIT s; see $WORK/daemon.log" >&2
    tail -n 5 "$WORK/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done
read -r START_LIST _ _ <<<"$(counters)"
START_DUR=$(elapsed "$T0")
MERGES0=$MERGED; WALKS0=$WALKED
# CYCLES shortened periods of the idle daemon. Every row: seconds, list,
# last_uploaded, total.
T1=$(bench_now)
while :; do
  bench_daemon_alive || exit 1
  follow_log
  C=$(counters) || C=""
  [ -n "$C" ] && echo "$(bench_diff "$T1" "$(bench_now)") $C" >>"$TIMELINE"
  awk -v e="$(elapsed "$T1")" -v d=$((PERIOD * CYCLES)) 'BEGIN{exit !(e >= d)}' && break
  sleep 0.1
done
follow_log
MERGES=$((MERGED - MERGES0))
WALKS=$((WALKED - WALKS0))

awk -v files="$FILES" -v folders="$FOLDERS" -v key="$KEY" -v P="$H" -v Pi="$PI" \
    -v Pm="$PM" -v delay="$DELAY" -v period="$PERIOD" -v check="$CHECK" \
    -v start="$START_LIST" -v startDur="$START_DUR" -v merges="$MERGES" \
    -v walks="$WALKS" '
  { t[NR] = $1; li[NR] = $2; lu[NR] = $3; tot[NR] = $4 }
  END {
    if (NR < 2) { print "the timeline is empty"; exit 1 }
    D = t[NR] - t[1]; L = li[NR] - li[1]; C = lu[NR] - lu[1]
    if (D <= 0 || C == 0) { print "no check in the measured time"; exit 1 }
    f = merges / C; if (f > 1) f = 1
    cycles = D / period
    perPeriod = L / cycles
    dayList = perPeriod * 86400 / P
    dayChecks = 86400 / (f * Pm + (1 - f) * Pi)
    day = dayList + dayChecks
    # The busiest real minute: one turn, the most counted in CHECK seconds.
    s = (Pi / P) / (check / period)
    mostList = 0; mostChecks = 0; j = 1
    for (i = 1; i <= NR; i++) {
      while (t[i] - t[j] > check) j++
      if (li[i] - li[j] > mostList) mostList = li[i] - li[j]
      if (lu[i] - lu[j] > mostChecks) mostChecks = lu[i] - lu[j]
    }
    if (mostChecks < 1) mostChecks = 1
    scaled = mostList * s; if (scaled != int(scaled)) scaled = int(scaled) + 1
    burst = scaled + mostChecks
    printf "%d files in %d folders, %d ms a request; coverage period %d s, check pause %d s (shortened)\n",
           files, folders, delay, period, check
    printf "start walk: %d listing requests in %.1f s\n", start, startDur
    printf "measured %.1f s (%.2f periods): %d listing requests (%.0f a period), %d checks, %d started a merge, %d whole walks\n",
           D, cycles, L, perPeriod, C, merges, walks
    printf "schedule (daemon_index.h): every folder once in %d s, %d s after an unchanged check, %d s after a merge\n",
           P, Pi, Pm
    printf "idle day: %.0f requests (%.0f listing, %.0f change checks)\n", day, dayList, dayChecks
    printf "busiest minute: %d requests (one turn; listing x%.3f of the measured slice)\n", burst, s
    printf "RESULT %s.walk_requests %d\nRESULT %s.per_day %.0f\n", key, start, key, day
    printf "RESULT %s.list_per_day %.0f\nRESULT %s.checks_per_day %.0f\n", key, dayList, key, dayChecks
    printf "RESULT %s.busiest_minute %d\nRESULT %s.delay_ms %d\n", key, burst, key, delay
    if (files == 100000) target = 10000; else if (files == 1000000) target = 45000; else target = 0
    if (target > 0) printf "target: at most %d requests an idle day: %s\n", target, day <= target ? "met" : "MISSED"
  }' "$TIMELINE"
OTHER=$(curl -sSf "$BASE/_emu/counters" | tr ',' '\n' |
  awk -F: '/"(transfer_get|transfer_put|download_link|upload_link|mkdir|delete)"/ {s += $2} END {print s + 0}')
[ "$OTHER" = 0 ] || echo "note: $OTHER transfer, folder or deletion requests too"
