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
#   ... --files N   the same in a synchronised folder of N files (folders of
#                   1,000), already alike on both sides and recorded as
#                   synchronised before the daemon starts (a first
#                   synchronisation of so many files would take hours); the
#                   figures are then named latency.N.*
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build
SAVES=1; DRIVE=0; FILES=0
QUIET=10
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { BUILD=$1; shift; }
while [ $# -gt 0 ]; do
  case "$1" in
    --full) SAVES=3; DRIVE=1 ;;
    --files) FILES=$2; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
KEY=latency
[ "$FILES" -gt 0 ] && KEY=latency.$FILES
. "$SRC/bench/daemon_env.sh"

bench_build cirradd cirrad_emu
trap bench_env_stop EXIT
bench_env_start "$(mktemp -d /tmp/cirrad_latency_bench.XXXXXX)"
bench_settings true true
DB="$HOME_DIR/.cirrad/test.db"
T_SEEDED=1600000000

# seed_tree DIR FOLDERS PER: empty files d1/f1.. dated T_SEEDED.
seed_tree() {
  local f
  for f in $(seq "$2"); do
    mkdir -p "$1/d$f"
    seq -f "$1/d$f/f%.0f" 1 "$3" | xargs touch -d "@$T_SEEDED"
  done
}

# The daemon's CPU time (ticks) so far.
daemon_cpu() { awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat"; }

if [ "$FILES" -gt 0 ]; then
  PER=1000
  [ "$FILES" -lt "$PER" ] && PER=$FILES
  FOLDERS=$((FILES / PER))
  echo "making $((FOLDERS * PER)) files on each side"
  seed_tree "$ROOT_DIR" "$FOLDERS" "$PER"
  seed_tree "$EMU_DISK" "$FOLDERS" "$PER"
  # A first start makes the tables for this folder; then both trees are
  # recorded as synchronised, as a finished first synchronisation leaves
  # them (the daemon fills in the identities and digests itself).
  bench_daemon_start
  for _ in $(seq 600); do
    bench_daemon_alive || exit 1
    [ -n "$(sqlite3 "$DB" "SELECT VALUE FROM Parameters WHERE KEY='local_root';" \
      2>/dev/null)" ] && break
    sleep 0.2
  done
  kill "$DAEMON_PID"
  wait "$DAEMON_PID" 2>/dev/null || true
  sqlite3 "$DB" "BEGIN;
    DELETE FROM SyncFiles;
    INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER)
      WITH RECURSIVE d(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM d WHERE i<$FOLDERS)
      SELECT '/d'||i,'/d'||i,'d'||i,'/d'||i,'/',0,0,1 FROM d;
    INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER)
      WITH RECURSIVE d(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM d WHERE i<$FOLDERS),
      f(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM f WHERE j<$PER)
      SELECT '/d'||i||'/f'||j,'/d'||i||'/f'||j,'f'||j,'/d'||i||'/f'||j,'/d'||i,0,
        $T_SEEDED,0 FROM d,f;
    COMMIT;"
  START=$(bench_now)
  bench_daemon_start
  # Settled: both indexes complete and the daemon quiet for three seconds.
  WANT=$((FOLDERS * PER + FOLDERS))
  QUIETFOR=0
  while [ "$QUIETFOR" -lt 3 ]; do
    bench_daemon_alive || exit 1
    C0=$(daemon_cpu)
    sleep 1
    C1=$(daemon_cpu)
    NL=$(sqlite3 "$DB" "SELECT COUNT(*) FROM LocalFiles;" 2>/dev/null || echo 0)
    NR=$(sqlite3 "$DB" "SELECT COUNT(*) FROM RemoteFiles;" 2>/dev/null || echo 0)
    if [ "${NL:-0}" -ge "$WANT" ] && [ "${NR:-0}" -ge "$WANT" ] &&
      [ $((C1 - C0)) -le 2 ]; then
      QUIETFOR=$((QUIETFOR + 1))
    else
      QUIETFOR=0
    fi
  done
  echo "started and settled over $FILES files after $(bench_diff "$START" "$(bench_now)") s"
else
  bench_make_tree "$ROOT_DIR" 2 10
  bench_daemon_start
  # The first synchronisation: the 20 files on the drive.
  for _ in $(seq 600); do
    bench_daemon_alive || exit 1
    N=$(find "$EMU_DISK" -type f 2>/dev/null | wc -l)
    [ "$N" -ge 20 ] && break
    sleep 0.5
  done
  echo "first synchronisation done ($N files on the drive)"
fi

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
    echo "RESULT $KEY.save_to_drive_s $T"
    echo "RESULT $KEY.save_to_drive_after_quiet_s $(awk -v t="$T" -v q="$QUIET" 'BEGIN{printf "%.2f", t-q}')"
    # The watcher dates an event in whole seconds and takes it once more
    # than the quiet period has passed: at the start of the second after
    # the save's second plus the quiet period, 0 to 1 s after the quiet
    # period itself. What the daemon takes after that moment:
    echo "RESULT $KEY.save_to_drive_after_due_s $(awk -v t0="$T0" -v t="$T" -v q="$QUIET" \
      'BEGIN{d = int(t0) + q + 1 - t0; printf "%.2f", t - d}')"
  else
    echo "local save not on the drive after 120 s"
  fi
done
echo "RESULT $KEY.quiet_s $QUIET"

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
    echo "RESULT $KEY.drive_to_nas_s $T"
    echo "RESULT $KEY.drive_to_nas_until_check_s $(bench_diff "$T0" "$TC")"
    echo "RESULT $KEY.drive_to_nas_after_check_s $(bench_diff "$TC" "$T1")"
  else
    echo "drive change not on the NAS after 700 s"
  fi
fi
bench_daemon_alive
