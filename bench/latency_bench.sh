#!/usr/bin/env bash
# Benchmark of the daemon's reaction times (not a test), shipped timing:
#  - a file saved in the synchronised folder until it is on the drive; the
#    watcher's quiet period (a file is taken only after 10 s without change)
#    is part of it and also reported apart;
#  - a file uploaded to the drive by another client until it is in the
#    synchronised folder. The daemon notices drive changes by polling: it
#    checks every 60 s, and waits 600 s after a complete merge, so this figure
#    is mostly that pause; the time from the check that finds the change to
#    the file on the NAS (listing, cycle, download) is reported apart.
#
#   bench/latency_bench.sh [BUILD_DIR]          one local save (CI)
#   bench/latency_bench.sh [BUILD_DIR] --full   three local saves, then one
#                                               drive change (waits up to
#                                               700 s for it)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build
SAVES=1; DRIVE=0
QUIET=10
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { BUILD=$1; shift; }
[ "${1:-}" = "--full" ] && { SAVES=3; DRIVE=1; }
. "$SRC/bench/daemon_env.sh"

bench_build cirradd cirrad_emu
trap bench_env_stop EXIT
bench_env_start "$(mktemp -d /tmp/cirrad_latency_bench.XXXXXX)"
bench_make_tree "$ROOT_DIR" 2 10
bench_settings true true
bench_daemon_start

# The first synchronisation: the 20 files on the drive.
for _ in $(seq 600); do
  bench_daemon_alive || exit 1
  N=$(find "$EMU_DISK" -type f 2>/dev/null | wc -l)
  [ "$N" -ge 20 ] && break
  sleep 0.5
done
echo "first synchronisation done ($N files on the drive)"

# wait_for PATH LIMIT: polls every 0.1 s; prints the time taken, or fails.
wait_for() {
  local t0 t
  t0=$(bench_now)
  for _ in $(seq $(( $2 * 10 ))); do
    [ -e "$1" ] && { bench_diff "$t0" "$(bench_now)"; return 0; }
    sleep 0.1
  done
  return 1
}

for k in $(seq "$SAVES"); do
  T0=$(bench_now)
  echo "saved at $(date +%T)" >"$ROOT_DIR/d1/save$k.txt"
  if wait_for "$EMU_DISK/d1/save$k.txt" 120 >/dev/null; then
    T=$(bench_diff "$T0" "$(bench_now)")
    echo "local save -> drive: $T s (of which the quiet period $QUIET s)"
    echo "RESULT latency.save_to_drive_s $T"
    echo "RESULT latency.save_to_drive_after_quiet_s $(awk -v t="$T" -v q="$QUIET" 'BEGIN{printf "%.2f", t-q}')"
  else
    echo "local save not on the drive after 120 s"
  fi
done
echo "RESULT latency.quiet_s $QUIET"

if [ "$DRIVE" = 1 ]; then
  # The daemon's change checks, counted by the emulator: the first one after
  # the upload ends the schedule's part of the wait.
  checks() {
    curl -sSf "$BASE/_emu/counters" | sed -n 's/.*"last_uploaded" *: *\([0-9]*\).*/\1/p'
  }
  SRCFILE="$WORK/drive_change.txt"
  echo "changed on the drive" >"$SRCFILE"
  C0=$(checks)
  T0=$(bench_now)
  HREF=$(curl -sSf -H "Authorization: OAuth $TOKEN" \
    "$BASE/v1/disk/resources/upload?path=%2Fd2%2Fremote.txt&overwrite=true" |
    sed -n 's/.*"href" *: *"\([^"]*\)".*/\1/p')
  curl -sSf -o /dev/null -T "$SRCFILE" "$HREF"
  TC=""; T1=""
  # Polled every few hundredths of a second: the work after the check takes
  # well under a second on a small tree.
  END=$((SECONDS + 700)); POLLS=0
  while [ "$SECONDS" -lt "$END" ]; do
    POLLS=$((POLLS + 1))
    [ -n "$TC" ] || [ "$(checks)" -le "$C0" ] || TC=$(bench_now)
    if [ -e "$ROOT_DIR/d2/remote.txt" ]; then
      T1=$(bench_now)
      TC=${TC:-$T1}
      break
    fi
    sleep 0.02
  done
  if [ -n "$T1" ] && [ -n "$TC" ]; then
    T=$(bench_diff "$T0" "$T1")
    echo "drive change -> NAS: $T s, of which $(bench_diff "$T0" "$TC") s until the" \
      "daemon's next change check (60 s apart, 600 s after a full merge);" \
      "polled every $(awk -v t="$T" -v n="$POLLS" 'BEGIN{printf "%.3f", t/n}') s" \
      "(0.00 after the check: the file came within the same poll)"
    echo "RESULT latency.drive_to_nas_s $T"
    echo "RESULT latency.drive_to_nas_until_check_s $(bench_diff "$T0" "$TC")"
    echo "RESULT latency.drive_to_nas_after_check_s $(bench_diff "$TC" "$T1")"
  else
    echo "drive change not on the NAS after 700 s"
  fi
fi
bench_daemon_alive
