#!/bin/sh
# Benchmark of the daemon's indexes (not a test): full local index against
# find + sqlite3 .import of the same rows, measured in the same run, and the
# listing requests of the first remote merge against the emulator.
#
#   bench/index_bench.sh [BUILD_DIR]          small size, takes seconds (CI)
#   bench/index_bench.sh [BUILD_DIR] --full   10,000, 50,000 and 100,000 files
#                                             (plus a folder of a tenth), and a
#                                             drive of 100,000 files, then
#                                             a minute of both updaters idle
#   bench/index_bench.sh [BUILD_DIR] OPTIONS  index_bench's own options
# BUILD_DIR defaults to ./build; the target index_bench is built there first.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
# BENCH_BUILT=1: scripts/bench.sh built it (and may run builds at once)
[ -n "${BENCH_BUILT:-}" ] || cmake --build "$build" --target index_bench -j4 >/dev/null
if [ "${1:-}" = "--full" ]; then
  exec "$build/bench/index_bench" --sizes 10000,50000,100000 --remote 100000 --idle 60
elif [ $# -gt 0 ]; then
  exec "$build/bench/index_bench" "$@"
else
  exec "$build/bench/index_bench" --sizes 1000,4000 --remote 1000 --idle 2
fi
