#!/usr/bin/env bash
# Benchmark of an idle daemon (not a test): cirradd indexes a synchronised
# folder of many files against the emulator of the service, then sits idle;
# its CPU time and resident memory are sampled over three windows.
# Limits: under 1% of one core and under 40 MiB resident (64 MiB for a
# million files on the 32-bit build).
#
#   bench/daemon_idle_bench.sh [BUILD_DIR]          2,000 files, 3 x 7 s (CI)
#   bench/daemon_idle_bench.sh [BUILD_DIR] --full   100,000 files, 3 x 20 s
#   bench/daemon_idle_bench.sh [BUILD_DIR] --files N [--idle S]
#       N files in folders of 100, S seconds idle in all
# DAEMON_EXEC (e.g. qemu-i386) runs the daemon under a user-mode emulator;
# EMU_BIN names a native emulator of the service for a 32-bit BUILD_DIR.
# Upload and download are switched off in the daemon's settings so that the
# figures are those of the indexes and the control loop alone (no transfer
# of the whole tree to the emulator first).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build
FILES=2000; SECONDS_IDLE=21
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { BUILD=$1; shift; }
while [ $# -gt 0 ]; do
  case "$1" in
    --full) FILES=100000; SECONDS_IDLE=60 ;;
    --files) FILES=$2; shift ;;
    --idle) SECONDS_IDLE=$2; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
PER=100
FOLDERS=$((FILES / PER))
. "$SRC/bench/daemon_env.sh"

[ -n "${EMU_BIN:-}" ] || bench_build cirradd cirrad_emu
trap bench_env_stop EXIT
bench_env_start "$(mktemp -d /tmp/cirrad_idle_bench.XXXXXX)"
echo "making $((FOLDERS * PER)) files in $FOLDERS folders"
bench_make_tree "$ROOT_DIR" "$FOLDERS" "$PER"
bench_settings false false

START=$(bench_now)
bench_daemon_start

WANT=$((FOLDERS * PER + FOLDERS))
DB="$HOME_DIR/.cirrad/test.db"
while :; do
  bench_daemon_alive || exit 1
  N=$(sqlite3 "$DB" "SELECT COUNT(*) FROM LocalFiles;" 2>/dev/null || echo 0)
  [ "${N:-0}" -ge "$WANT" ] && break
  sleep 0.5
done
INDEXED=$(bench_now)
echo "local index of $N rows after $(bench_diff "$START" "$INDEXED") s"
echo "RESULT daemon.$FILES.index_s $(bench_diff "$START" "$INDEXED")"
sleep 10  # let the first cycle and the remote check pass

TCK=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat"; }
WINDOW=$(( (SECONDS_IDLE + 2) / 3 ))
for w in 1 2 3; do
  C0=$(cpu)
  T0=$(bench_now)
  MAXRSS=0
  for _ in $(seq "$WINDOW"); do
    RSS=$(awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON_PID/status")
    [ "$RSS" -gt "$MAXRSS" ] && MAXRSS=$RSS
    sleep 1
  done
  C1=$(cpu)
  T1=$(bench_now)
  awk -v c0="$C0" -v c1="$C1" -v t0="$T0" -v t1="$T1" -v tck="$TCK" \
      -v rss="$MAXRSS" -v key="daemon.$FILES" 'BEGIN {
    pct = 100 * (c1 - c0) / tck / (t1 - t0); mib = rss / 1024
    printf "idle over %.1f s: cpu %.2f%% of one core, max resident %.1f MiB\n",
           t1 - t0, pct, mib
    printf "RESULT %s.idle_cpu_pct %.3f\nRESULT %s.idle_rss_mib %.1f\n", key, pct, key, mib
  }'
done
bench_daemon_alive
