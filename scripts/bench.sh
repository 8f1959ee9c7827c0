#!/usr/bin/env bash
# The performance report in one command. Builds a release build (and a
# 32-bit one), runs every benchmark under bench/ beside its baseline measured
# in the same run against the emulator on loopback, and writes
# bench/results/RESULTS.md (median and spread of every figure, its baseline,
# the ratio, the target and whether it is met) and PNG plots of time and
# memory against the number of files.
#
#   scripts/bench.sh            full sizes (10k..1M files, 1 GiB), three runs;
#                               ~30 GB of /tmp (~8 million inodes); about
#                               35 minutes on 15 cores (the 32-bit runs take
#                               far longer under qemu-i386, on a kernel that
#                               cannot run 32-bit programs; --no-m32 leaves
#                               them out)
#   scripts/bench.sh --smoke    small sizes, one run, a few minutes (CI); the
#                               report goes to the build folder, not bench/
#   options: --build DIR (release build folder to use), --out DIR (report
#            folder), --no-m32 (skip the 32-bit figures),
#            --only SECTION,... (run only these sections and add their figures
#            to the raw file already in the report folder, then rebuild the
#            report from all of it; a full run starts the raw file afresh),
#            --cores LIST (the cores to share out, as taskset takes them;
#            default: those this script may run on), --serial (every section
#            one after another on the first two cores, as one lane),
#            --report (only rebuild RESULTS.md and the plots from raw.txt)
#   sections: index merge cycle idle m32 latency transfer smallfiles limiter
#             rtt (first synchronisation through the daemon with the
#             emulator answering 40 ms late, as the real service does)
#             idlerequests (listing and change-check requests per idle day)
#             moves (a synchronised folder renamed on each side through the
#             daemon, beside a fresh upload and download of the same files;
#             what finding moved items costs a cycle at 10k..1M rows)
#             m32requests (the same at 100,000 files on the 32-bit build)
# Lanes: every section belongs to a lane (SECTIONS below). The lanes run at
# the same time, each pinned to two cores of its own; the sections of a lane
# run one after another, and so do the benchmarks of a section (but the
# idle-request runs, which count requests and time nothing), so that timed
# ones never share their cores. Each benchmark measures its baseline in the
# same lane on the same cores, so its ratio stays fair. Lane 1 holds every
# section whose times a busy disk would change (the indexes, cycles and
# transfers, native and 32-bit); the other lanes mostly wait on the
# emulator's delay, a limiter or the updater's schedule. A full run takes
# about 35 minutes on 15 cores, most of it the idle requests of a million
# files.
# Every section writes its raw figures to a part of its own; the parts are
# joined in the order of SECTIONS. A section's output is printed when it
# ends; the benchmarks' own logs are in BUILD/bench-logs while they run.
# Timings are printed and tabulated, never judged by the exit status: it
# fails only when a benchmark cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# The sections, each as NAME:LANE, in the order they run within their lane
# and are listed in the report. Lane 1 holds every section whose figures
# are times that many files or much data could disturb, so none of them
# runs beside another; it starts with the ones least bound to the disk,
# while the other lanes make their trees. To add a section, write its
# function section_NAME below and give it an entry here.
SECTIONS="merge:1 cycle:1 index:1 transfer:1 smallfiles:1 m32:1 idle:2 latency:2
  limiter:3 rtt:3 idlerequests:4 m32requests:5 moves:6"
ALL=$(for e in $SECTIONS; do printf '%s,' "${e%%:*}"; done)
ALL=${ALL%,}
SMOKE=0; M32=1; BUILD=""; OUT=""; ONLY=""; REPORT_ONLY=0; SERIAL=0; CORES=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) SMOKE=1 ;;
    --no-m32) M32=0 ;;
    --build) BUILD=$2; shift ;;
    --out) OUT=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --cores) CORES=$2; shift ;;
    --serial) SERIAL=1 ;;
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
  M32_SIZES=""; M32_CYCLES=""; M32_IDLE=(); M32_IDLE_REQUESTS=()
  RTT_FILES=50; RTT_MS=10
  LATENCY_FILES=(10000)
  # files:folders:delay ms:period s:check s of each idle-request run
  IDLE_REQUESTS=(2000:20:0:36:1)
  MOVE_FILES=200; MOVE_MATCH="1000 10000"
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
  # A period and check pause shortened alike (360 s and 1 s, as six hours
  # and one minute): every folder is listed once a period, at 40 ms a
  # request. A million files' 10,000 folders take 490-730 s to list (the
  # merge of each adds 10-30 ms): in a period of 360 s, or even 720 s, the
  # daemon would list without a pause and fall behind, so that run has four
  # times the period and the pause. Each run waits for its start walk and
  # one period (the million: 8 + 24 minutes).
  IDLE_REQUESTS=(10000:100:40:360:1 100000:1000:40:360:1 1000000:10000:40:1440:4)
  M32_IDLE_REQUESTS=(100000:1000:40:360:1)
  MOVE_FILES=10000; MOVE_MATCH="10000 100000 1000000"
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
want() {
  case "$1" in m32*) [ "$M32" = 1 ] || return 1 ;; esac
  [ -z "$ONLY" ] || case ",$ONLY," in *",$1,"*) return 0 ;; *) return 1 ;; esac
}
want m32 || want m32requests || M32=0
LOGS="$BUILD/bench-logs"
PARTS="$LOGS/raw-parts"
rm -rf "$PARTS"
mkdir -p "$LOGS" "$PARTS"
[ -n "$ONLY" ] || : >"$RAW"

# The cores to share out: pairs in the order given; lane k takes pair k
# (pairs are reused when there are more lanes than pairs).
expand_cores() {
  local part
  for part in ${1//,/ }; do
    case "$part" in
      *-*) seq "${part%-*}" "${part#*-}" ;;
      *) echo "$part" ;;
    esac
  done
}
[ -n "$CORES" ] || CORES=$(taskset -pc $$ | sed 's/.*: *//')
read -r -a CORE_LIST <<<"$(expand_cores "$CORES" | tr '\n' ' ')"
[ "${#CORE_LIST[@]}" -gt 0 ] || { echo "no cores in '$CORES'" >&2; exit 2; }
lane_cores() {
  local pairs=$((${#CORE_LIST[@]} / 2)) i
  if [ "$pairs" = 0 ]; then echo "${CORE_LIST[0]}"; return; fi
  i=$(((($1 - 1) % pairs) * 2))
  echo "${CORE_LIST[$i]},${CORE_LIST[$((i + 1))]}"
}

echo "=== release build in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$LOGS/configure.log"
cmake --build "$BUILD" -j4 --target cirradd cirrad_emu index_bench sync_bench \
  transfer_bench move_match_bench >"$LOGS/build.log" || { tail -n 40 "$LOGS/build.log"; exit 1; }
M32_BUILD="$ROOT/build/bench-m32"
if [ "$M32" = 1 ]; then
  echo "=== 32-bit build in $M32_BUILD"
  cmake -S "$ROOT" -B "$M32_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRRAD_M32=ON \
    >"$LOGS/configure-m32.log"
  cmake --build "$M32_BUILD" -j4 --target cirradd index_bench sync_bench \
    >"$LOGS/build-m32.log" || { tail -n 40 "$LOGS/build-m32.log"; exit 1; }
fi
# Everything is built: the benchmarks, some at once, do not build again.
export BENCH_BUILT=1
COMMIT=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)

# Printing from lanes that run at once: one writer at a time.
console() { { flock 9 && cat; } 9>>"$LOGS/console.lock"; }

# step NAME COMMAND...: runs one benchmark, keeps its output in the logs and
# its RESULT lines in the section's raw part (keys prefixed with TAG when
# set). Steps of one section may run at once (each in the background).
TAG=""
step() {
  local name=$1 t0=$SECONDS; shift
  local ok=1
  "$@" >"$LOGS/$name.log" 2>&1 || ok=0
  {
    echo "=== $name"
    if [ "$ok" = 1 ]; then
      grep -v '^RESULT ' "$LOGS/$name.log" || true
    else
      grep -v '^RESULT ' "$LOGS/$name.log" | tail -n 20
      echo "($name failed, exit status above)"
    fi
    echo "($name: $((SECONDS - t0)) s)"
  } >"$LOGS/$name.out"
  {
    flock 9
    cat "$LOGS/$name.out"
    grep '^RESULT ' "$LOGS/$name.log" | sed "s/^RESULT /RESULT $TAG/" >>"$RAW" || true
  } 9>>"$LOGS/console.lock"
}

# section NAME CORES: runs the section's benchmarks with RAW set to its own
# part and notes there when it ran, on which commit, cores and load (the
# report lists these).
section() {
  local name=$1 cores=$2 t0 l0
  t0=$(date -u +'%Y-%m-%d %H:%M')
  l0=$(cut -d' ' -f1 /proc/loadavg)
  echo "=== section $name started on cores $cores at $(date +%T)" | console
  RAW="$PARTS/$name.txt"
  "section_$name"
  echo "RUN $name $COMMIT $t0 $(date -u +'%H:%M') $l0 $(cut -d' ' -f1 /proc/loadavg) $cores" \
    >>"$RAW"
}

# lane CORES SECTION...: the sections one after another on these cores
# (everything started from the lane inherits its affinity).
lane() {
  local cores=$1; shift
  taskset -pc "$cores" "$BASHPID" >/dev/null
  for s; do section "$s" "$cores"; done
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
# idle_requests PREFIX BUILD RUN...: one idle-requests step per run
# (files:folders:delay:period:check), all at once: they count requests and
# mostly wait on the emulator's delay.
idle_requests() {
  local prefix=$1 build=$2 run files folders delay period check
  shift 2
  for run; do
    IFS=: read -r files folders delay period check <<<"$run"
    step "${prefix}idle-requests-$files" bench/idle_requests_bench.sh "$build" \
      --files "$files" --folders "$folders" --delay-ms "$delay" --period "$period" \
      --check "$check" &
  done
  wait
}
# The 32-bit build runs natively where the kernel runs 32-bit x86 programs,
# otherwise under user-mode emulation, where only its memory says much (the
# time is the emulator's). A program that starts answers a bad argument
# with its usage (status 2); one the kernel cannot run fails to start.
# m32_setup: sets the environment of the 32-bit benchmarks, M32_EXEC (empty
# or qemu-i386) and TAG, and notes in the raw part how the build ran.
m32_setup() {
  local rc=0
  export EMU_BIN="$BUILD/tools/cirrad_emu"
  export CIRRAD_TOOLS_DIR="$BUILD/tools"
  M32_EXEC=""
  "$M32_BUILD/bench/index_bench" --probe >/dev/null 2>&1 || rc=$?
  if [ "$rc" != 2 ]; then
    M32_EXEC=qemu-i386
    echo "(32-bit programs run under qemu-i386: this kernel cannot start them)" | console
  fi
  export DAEMON_EXEC="$M32_EXEC"
  echo "RESULT m32.emulated $([ -n "$M32_EXEC" ] && echo 1 || echo 0)" >>"$RAW"
  TAG=m32.
}
section_m32() {
  (
    m32_setup
    for n in "${M32_IDLE[@]}"; do
      step "m32-daemon-$n" bench/daemon_idle_bench.sh "$M32_BUILD" --files "$n" --idle 30
    done
    step m32-index $M32_EXEC "$M32_BUILD/bench/index_bench" \
      --sizes "$M32_SIZES" --remote 0 --repeat "$RUNS"
    for r in $(seq "$RUNS"); do
      # shellcheck disable=SC2086
      step "m32-cycle-$r" env SYNC_BENCH_IDLE_ONLY=1 $M32_EXEC "$M32_BUILD/bench/sync_bench" \
        --small 0 $M32_CYCLES
    done
  )
}
# The updater's schedule arithmetic on the 32-bit build: its daemon, the
# native emulator.
section_m32requests() {
  (
    m32_setup
    idle_requests m32- "$M32_BUILD" "${M32_IDLE_REQUESTS[@]}"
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
  idle_requests "" "$BUILD" "${IDLE_REQUESTS[@]}"
}

# A folder renamed on each side through the daemon (one run: each waits for
# a whole first synchronisation), and the move pass over growing tables.
section_moves() {
  step moves bench/move_bench.sh "$BUILD" --files "$MOVE_FILES"
  # shellcheck disable=SC2086
  step moves-match "$BUILD/bench/move_match_bench" --repeat 5 $MOVE_MATCH
}

# The lanes at once, each with the sections asked for; then the parts in
# the order of SECTIONS.
T_START=$SECONDS
LANE_NAMES=$(for e in $SECTIONS; do
  name=${e%%:*}
  want "$name" || continue
  if [ "$SERIAL" = 1 ]; then echo 1; else echo "${e#*:}"; fi
done | sort -nu)
PIDS=()
for l in $LANE_NAMES; do
  members=$(for e in $SECTIONS; do
    name=${e%%:*}
    want "$name" || continue
    if [ "$SERIAL" = 1 ] || [ "${e#*:}" = "$l" ]; then echo "$name"; fi
  done)
  # shellcheck disable=SC2086
  lane "$(lane_cores "$l")" $members &
  PIDS+=($!)
done
FAILED=0
for p in "${PIDS[@]}"; do wait "$p" || FAILED=1; done
for e in $SECTIONS; do
  [ ! -f "$PARTS/${e%%:*}.txt" ] || cat "$PARTS/${e%%:*}.txt" >>"$RAW"
done
echo "=== all sections: $((SECONDS - T_START)) s"

echo "=== report in $OUT"
bench/report.sh "$RAW" "$OUT" "$MODE"
cat "$OUT/RESULTS.md"
[ "$FAILED" = 0 ] || { echo "a lane ended early; see above" >&2; exit 1; }
