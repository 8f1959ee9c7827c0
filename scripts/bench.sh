#!/usr/bin/env bash
# The performance report in one command. Builds a release build (and a
# 32-bit one), runs every benchmark under bench/ beside its baseline measured
# in the same run against the emulator on loopback, and writes
# bench/results/RESULTS.md (median and spread of every figure, its baseline,
# the ratio, the target and whether it is met) and PNG plots of time and
# memory against the number of files.
#
#   scripts/bench.sh            full sizes (10k..1M files, 1 GiB), three runs;
#                               ~30 GB of /tmp; an hour or more (the 32-bit
#                               million-file runs take longest, most of all
#                               under qemu-i386 on a kernel that cannot run
#                               32-bit programs; --no-m32 leaves them out)
#   scripts/bench.sh --smoke    small sizes, one run, a few minutes (CI); the
#                               report goes to the build folder, not bench/
#   options: --build DIR (release build folder to use), --out DIR (report
#            folder), --no-m32 (skip the 32-bit figures),
#            --only SECTION,... (run only these sections and add their figures
#            to the raw file already in the report folder, then rebuild the
#            report from all of it; a full run starts the raw file afresh),
#            --report (only rebuild RESULTS.md and the plots from raw.txt)
#   sections: index merge cycle idle m32 latency transfer smallfiles limiter
#             rtt (first synchronisation through the daemon with the
#             emulator answering 40 ms late, as the real service does)
#             idlerequests (listing and change-check requests per idle day)
# Every section runs its benchmarks one after another, never two at once,
# so that the timed ones do not share the cores with each other.
# Timings are printed and tabulated, never judged by the exit status: it
# fails only when a benchmark cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

ALL=index,merge,cycle,idle,m32,latency,transfer,smallfiles,limiter,rtt,idlerequests
SMOKE=0; M32=1; BUILD=""; OUT=""; ONLY=""; REPORT_ONLY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) SMOKE=1 ;;
    --no-m32) M32=0 ;;
    --build) BUILD=$2; shift ;;
    --out) OUT=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --report) REPORT_ONLY=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
for s in ${ONLY//,/ }; do
  case ",$ALL," in *",$s,"*) ;; *) echo "unknown section: $s" >&2; exit 2 ;; esac
done
if [ "$SMOKE" = 1 ]; then
  BUILD=${BUILD:-$ROOT/build/bench-release}
  OUT=${OUT:-$BUILD/bench-smoke}
  M32=0
  RUNS=1
  SIZES=1000,5000; REMOTES=1000,5000; CYCLES="1000 5000"; SMALL=200
  TRANSFER_MIB=64; WINDOW=3; IDLE_FILES=(2000); IDLE_SECONDS=6
  M32_SIZES=""; M32_CYCLES=""; M32_IDLE=()
  RTT_FILES=50; RTT_MS=10
  LATENCY_FILES=(10000)
  # files:folders:delay ms:walk s:check s of each idle-request run
  IDLE_REQUESTS=(2000:20:0:36:1)
else
  BUILD=${BUILD:-$ROOT/build/bench-release}
  OUT=${OUT:-$ROOT/bench/results}
  RUNS=3
  SIZES=10000,50000,100000,1000000; REMOTES=10000,100000
  CYCLES="10000 100000 1000000"; SMALL=10000
  TRANSFER_MIB=1024; WINDOW=10; IDLE_FILES=(100000 1000000); IDLE_SECONDS=60
  M32_SIZES=10000,100000,1000000; M32_CYCLES="10000 100000 1000000"
  M32_IDLE=(1000000)
  RTT_FILES=1000; RTT_MS=40
  LATENCY_FILES=(10000 1000000)
  # A whole walk at 40 ms a request takes about 90 s at 100,000 files and
  # 7 minutes at 1,000,000; each run waits for two of them.
  IDLE_REQUESTS=(100000:1000:40:360:1 1000000:10000:40:360:1)
fi
MODE=$([ "$SMOKE" = 1 ] && echo smoke || echo full)
BUILD=$(mkdir -p "$BUILD" && cd "$BUILD" && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RAW="$OUT/raw.txt"
if [ "$REPORT_ONLY" = 1 ]; then
  bench/report.sh "$RAW" "$OUT" "$MODE"
  exit 0
fi
want() { [ -z "$ONLY" ] || case ",$ONLY," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
want m32 || M32=0
LOGS="$BUILD/bench-logs"
mkdir -p "$LOGS"
[ -n "$ONLY" ] || : >"$RAW"

echo "=== release build in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$LOGS/configure.log"
cmake --build "$BUILD" -j4 --target cirradd cirrad_emu index_bench sync_bench \
  transfer_bench >"$LOGS/build.log" || { tail -n 40 "$LOGS/build.log"; exit 1; }
M32_BUILD="$ROOT/build/bench-m32"
if [ "$M32" = 1 ]; then
  echo "=== 32-bit build in $M32_BUILD"
  cmake -S "$ROOT" -B "$M32_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRRAD_M32=ON \
    >"$LOGS/configure-m32.log"
  cmake --build "$M32_BUILD" -j4 --target cirradd index_bench sync_bench \
    >"$LOGS/build-m32.log" || { tail -n 40 "$LOGS/build-m32.log"; exit 1; }
fi
COMMIT=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)

# step NAME COMMAND...: runs one benchmark, keeps its output in the logs and
# its RESULT lines in the raw file (keys prefixed with TAG when set).
TAG=""
step() {
  local name=$1; shift
  echo "=== $name"
  local t0=$SECONDS
  if "$@" >"$LOGS/$name.log" 2>&1; then
    grep -v '^RESULT ' "$LOGS/$name.log" || true
  else
    grep -v '^RESULT ' "$LOGS/$name.log" | tail -n 20
    echo "($name failed, exit status above)"
  fi
  grep '^RESULT ' "$LOGS/$name.log" | sed "s/^RESULT /RESULT $TAG/" >>"$RAW" || true
  echo "($name: $((SECONDS - t0)) s)"
}

# section NAME: runs the section's benchmarks and notes in the raw file when
# it ran, on which commit and under which load (the report lists these).
section() {
  local name=$1 t0 l0
  want "$name" || return 0
  t0=$(date -u +'%Y-%m-%d %H:%M')
  l0=$(cut -d' ' -f1 /proc/loadavg)
  "section_$name"
  echo "RUN $name $COMMIT $t0 $(date -u +'%H:%M') $l0 $(cut -d' ' -f1 /proc/loadavg)" >>"$RAW"
}

section_index() {
  step index bench/index_bench.sh "$BUILD" --sizes "$SIZES" --remote 0 --repeat "$RUNS"
}
section_merge() {
  step merge bench/index_bench.sh "$BUILD" --sizes "" --remote "$REMOTES" --repeat "$RUNS"
}
section_cycle() {
  for r in $(seq "$RUNS"); do
    # shellcheck disable=SC2086
    step "cycle-$r" env SYNC_BENCH_IDLE_ONLY=1 "$BUILD/bench/sync_bench" --small 0 $CYCLES
  done
}
section_idle() {
  for n in "${IDLE_FILES[@]}"; do
    step "daemon-$n" bench/daemon_idle_bench.sh "$BUILD" --files "$n" --idle "$IDLE_SECONDS"
  done
}
# The 32-bit build runs natively where the kernel runs 32-bit x86 programs,
# otherwise under user-mode emulation, where only its memory says much (the
# time is the emulator's). A program that starts answers a bad argument
# with its usage (status 2); one the kernel cannot run fails to start.
section_m32() {
  [ "$M32" = 1 ] || return 0
  (
    export EMU_BIN="$BUILD/tools/cirrad_emu"
    export CIRRAD_TOOLS_DIR="$BUILD/tools"
    local exec="" rc=0
    "$M32_BUILD/bench/index_bench" --probe >/dev/null 2>&1 || rc=$?
    if [ "$rc" != 2 ]; then
      exec=qemu-i386
      echo "(32-bit programs run under qemu-i386: this kernel cannot start them)"
    fi
    echo "RESULT m32.emulated $([ -n "$exec" ] && echo 1 || echo 0)" >>"$RAW"
    TAG=m32.
    for n in "${M32_IDLE[@]}"; do
      step "m32-daemon-$n" env DAEMON_EXEC="$exec" bench/daemon_idle_bench.sh \
        "$M32_BUILD" --files "$n" --idle 30
    done
    step m32-index $exec "$M32_BUILD/bench/index_bench" \
      --sizes "$M32_SIZES" --remote 0 --repeat "$RUNS"
    for r in $(seq "$RUNS"); do
      # shellcheck disable=SC2086
      step "m32-cycle-$r" env SYNC_BENCH_IDLE_ONLY=1 $exec "$M32_BUILD/bench/sync_bench" \
        --small 0 $M32_CYCLES
    done
  )
}
section_latency() {
  local full=--full n
  [ "$SMOKE" = 1 ] && full=""
  # shellcheck disable=SC2086
  step latency bench/latency_bench.sh "$BUILD" $full
  # The same in a big folder, already synchronised when the daemon starts.
  for n in "${LATENCY_FILES[@]}"; do
    # shellcheck disable=SC2086
    step "latency-$n" bench/latency_bench.sh "$BUILD" $full --files "$n"
  done
}
section_transfer() {
  for r in $(seq "$RUNS"); do
    step "transfer-$r" bench/transfer_bench.sh "$BUILD" --size "$TRANSFER_MIB" --skip-limiter
  done
}
section_smallfiles() {
  # The runs' folders are removed after the last run: a run right after
  # thousands of files were removed would create its files far slower.
  local trash
  trash=$(mktemp -d "${TMPDIR:-/tmp}/cirrad_bench_trash_XXXXXX")
  for r in $(seq "$RUNS"); do
    step "sync-transfers-$r" env SYNC_BENCH_UPLOAD_ONLY=1 SYNC_BENCH_TRASH="$trash" \
      "$BUILD/bench/sync_bench" --small "$SMALL"
  done
  rm -rf "$trash"
}
section_limiter() {
  for r in $(seq "$RUNS"); do
    step "limiter-$r" bench/transfer_bench.sh "$BUILD" --size 0 --window "$WINDOW"
  done
}

# The first synchronisation of small files each way through the real
# daemon, at the service's round trip, beside curl workers at the same delay.
section_rtt() {
  for r in $(seq "$RUNS"); do
    step "rtt-$r" env CIRRAD_BUILD_DIR="$BUILD" "$BUILD/bench/sync_bench" \
      --small "$RTT_FILES" --latency "$RTT_MS"
  done
}
section_idlerequests() {
  local run files folders delay walk check
  for run in "${IDLE_REQUESTS[@]}"; do
    IFS=: read -r files folders delay walk check <<<"$run"
    step "idle-requests-$files" bench/idle_requests_bench.sh "$BUILD" --files "$files" \
      --folders "$folders" --delay-ms "$delay" --period "$walk" --check "$check"
  done
}

for s in ${ALL//,/ }; do section "$s"; done

echo "=== report in $OUT"
bench/report.sh "$RAW" "$OUT" "$MODE"
cat "$OUT/RESULTS.md"
