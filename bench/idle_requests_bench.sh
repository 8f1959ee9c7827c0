#!/usr/bin/env bash
# Benchmark of the requests an idle daemon sends the service (not a test):
# listing and change-check requests per idle day, and the busiest minute.
# cirradd runs over a drive of FILES files in FOLDERS folders that is the
# same as the synchronised folder and has had no upload for longer than the
# daemon calls stale (the state an idle drive stays in); upload and download
# are off, so nothing but the indexes talks to the service. The emulator
# answers every request DELAY ms late (the real service's round trip), which
# is what spreads a walk over time and so decides the busiest minute.
#
# A day cannot be waited for. The daemon runs with its walk interval and its
# change-check pause shortened (CIRRAD_REMOTE_WALK_SECONDS,
# CIRRAD_REMOTE_CHECK_SECONDS) until it has walked the whole drive at start
# and once more; the emulator's counters, read ten times a second, give what
# each check cost. Measured: the requests of the repeated whole walk (W),
# the listing requests each change check between walks started (M, on
# average) and the share of checks that started a merge (f). Read from the
# schedule constants in src/daemon/daemon_index.h: the walk interval H, the
# pause after an unchanged check Pi and after a merge Pm. A day is then
# 86400/H walk periods, each of 1 + W requests and (H - Pm)/(f Pm + (1-f) Pi)
# checks of 1 + M requests (the time a walk takes is not taken off the
# period: the figure errs high). The busiest minute is the most requests the
# emulator counted in 60 s of the repeated walk.
#
#   bench/idle_requests_bench.sh [BUILD_DIR] [--files N] [--folders F]
#       [--delay-ms D] [--walk S] [--check S]
#   defaults: 2,000 files in 20 folders, no delay, walk 6 s, check 1 s (CI)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build
FILES=2000; FOLDERS=20; DELAY=0; WALK=6; CHECK=1
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { BUILD=$1; shift; }
while [ $# -gt 0 ]; do
  case "$1" in
    --files) FILES=$2; shift ;;
    --folders) FOLDERS=$2; shift ;;
    --delay-ms) DELAY=$2; shift ;;
    --walk) WALK=$2; shift ;;
    --check) CHECK=$2; shift ;;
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
H=$(constant kRemoteWalkInterval); PI=$(constant kRemoteIdlePause)
PM=$(constant kRemoteMergedPause)
if [ -z "$H" ] || [ -z "$PI" ] || [ -z "$PM" ]; then
  echo "the updater's schedule constants are not in src/daemon/daemon_index.h" >&2
  exit 1
fi

cmake --build "$BUILD" --target cirradd cirrad_emu -j4 >/dev/null
trap bench_env_stop EXIT
# shellcheck disable=SC2034 # read by bench_env_start
EMU_ARGS="--delay-ms $DELAY"
bench_env_start "$(mktemp -d /tmp/cirrad_idle_requests_bench.XXXXXX)"
echo "making $((FOLDERS * PER)) files in $FOLDERS folders on each side"
bench_make_tree "$ROOT_DIR" "$FOLDERS" "$PER"
mkdir -p "$EMU_DISK"
bench_make_tree "$EMU_DISK" "$FOLDERS" "$PER"
# Nothing uploaded for years: past the daemon's stale age.
find "$EMU_DISK" -mindepth 1 -exec touch -h -d '2020-01-01 00:00:00' {} +
bench_settings false false

counters() {
  curl -sSf "$BASE/_emu/counters" |
    sed -n 's/.*"list": *\([0-9]*\).*"last_uploaded": *\([0-9]*\).*"total": *\([0-9]*\).*/\1 \2 \3/p'
}
walks() { grep -c 'Walking the whole drive' "$WORK/daemon.log" 2>/dev/null || true; }

TIMELINE="$WORK/timeline"
CIRRAD_REMOTE_WALK_SECONDS=$WALK CIRRAD_REMOTE_CHECK_SECONDS=$CHECK bench_daemon_start
T0=$(bench_now)
# Until the third whole walk starts: the start walk, the checks after it and
# the repeated walk are then complete. Every row: seconds, list,
# last_uploaded, total.
# A guard against a daemon that never walks again, not a figure.
LIMIT=$((600 + FILES / 100 + 2 * WALK + 6 * FOLDERS * DELAY / 1000))
while :; do
  bench_daemon_alive || exit 1
  C=$(counters) || C=""
  [ -n "$C" ] && echo "$(bench_diff "$T0" "$(bench_now)") $C" >>"$TIMELINE"
  [ "$(walks)" -ge 3 ] && break
  if [ "$(awk -v t0="$T0" -v t="$(bench_now)" 'BEGIN{print int(t-t0)}')" -gt "$LIMIT" ]; then
    echo "no second whole walk within $LIMIT s; see $WORK/daemon.log" >&2
    tail -n 5 "$WORK/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done
# The third walk's check was made before its log line: counted once more.
echo "$(bench_diff "$T0" "$(bench_now)") $(counters)" >>"$TIMELINE"

# Segment k: from the poll that saw check k to the one before check k + 1,
# so a check's merge counts with it (it follows the check at once; the
# previous merge ended a whole pause earlier). The start walk is segment 1;
# a segment whose listing requests reach half of it is a whole walk.
awk -v files="$FILES" -v key="$KEY" -v H="$H" -v Pi="$PI" -v Pm="$PM" \
    -v delay="$DELAY" -v walk="$WALK" -v check="$CHECK" '
  {
    t[NR] = $1; li[NR] = $2; lu[NR] = $3; tot[NR] = $4
    if (NR == 1 || $3 != lu[NR - 1]) { first[$3] = NR }
    last[$3] = NR
    if ($3 > top) top = $3
  }
  END {
    walks = 0
    for (k = 1; k < top; k++) {
      if (!(k in first)) continue
      n = li[last[k]] - (k > 1 && (k - 1) in last ? li[last[k - 1]] : 0)
      if (k == 1) start = n
      if (k == 1 || n * 2 >= start) {
        walks++
        if (walks == 2) { W = n + 1; ws = k }
      } else if (walks == 1) {
        checks++; listed += n; if (n > 0) merged++
      }
    }
    if (W == 0 || checks == 0) {
      print "the timeline holds no repeated walk or no check between walks"; exit 1
    }
    M = listed / checks; f = merged / checks
    gap = f * Pm + (1 - f) * Pi
    n = (H - Pm) / gap; if (n != int(n)) n = int(n) + 1
    periods = 86400 / H
    day = periods * (W + n * (1 + M))
    dayList = periods * (W - 1 + n * M); dayChecks = periods * (1 + n)
    # Busiest 60 s of the repeated walk, from the counter of all requests.
    lo = first[ws] > 1 ? first[ws] - 1 : first[ws]; burst = 0; j = lo
    for (i = lo; i <= last[ws]; i++) {
      while (t[i] - t[j] > 60) j++
      if (tot[i] - tot[j] > burst) burst = tot[i] - tot[j]
    }
    if (lo == first[ws]) burst += 1
    # The time of the walk itself: up to the last poll that saw a request.
    end = lo
    for (i = lo + 1; i <= last[ws]; i++) if (tot[i] != tot[i - 1]) end = i
    dur = t[end] - t[lo]
    printf "%d files, %d ms a request; walk every %d s, check pause %d s (shortened)\n",
           files, delay, walk, check
    printf "start walk %d listing requests; repeated walk %d requests with its check, in %.1f s\n",
           start, W, dur
    printf "between walks: %d checks, %.0f%% started a merge, %.2f listing requests each\n",
           checks, 100 * f, M
    printf "schedule (daemon_index.h): walk every %d s, %d s after an unchanged check, %d s after a merge\n",
           H, Pi, Pm
    printf "idle day: %d walks and %d checks: %.0f requests (%.0f listing, %.0f change checks)\n",
           periods, periods * (1 + n), day, dayList, dayChecks
    printf "busiest minute: %d requests\n", burst
    printf "RESULT %s.walk_requests %d\nRESULT %s.per_day %.0f\n", key, W, key, day
    printf "RESULT %s.list_per_day %.0f\nRESULT %s.checks_per_day %.0f\n", key, dayList, key, dayChecks
    printf "RESULT %s.busiest_minute %d\nRESULT %s.delay_ms %d\n", key, burst, key, delay
  }' "$TIMELINE"
OTHER=$(curl -sSf "$BASE/_emu/counters" | tr ',' '\n' |
  awk -F: '/"(transfer_get|transfer_put|download_link|upload_link|mkdir|delete)"/ {s += $2} END {print s + 0}')
[ "$OTHER" = 0 ] || echo "note: $OTHER transfer, folder or deletion requests too"
