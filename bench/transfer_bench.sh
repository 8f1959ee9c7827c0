#!/bin/sh
# Benchmark of the cloud drive client's transfers (not a test): download and
# upload through the emulator on loopback beside curl in the same run, the
# bandwidth limiter at 100 KiB/s and 1 MiB/s for one and four transfers, and
# peak memory.
#
#   bench/transfer_bench.sh [BUILD_DIR]          64 MiB, 3 s limiter window
#   bench/transfer_bench.sh [BUILD_DIR] --full   1 GiB, 10 s limiter window
#   bench/transfer_bench.sh [BUILD_DIR] OPTIONS  transfer_bench's own options
# BUILD_DIR defaults to ./build; the target transfer_bench is built there.
# Runs in a temporary folder (the client's log lines land there).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
build=$(cd "$build" && pwd)
# BENCH_BUILT=1: scripts/bench.sh built them (and may run builds at once)
[ -n "${BENCH_BUILT:-}" ] || cmake --build "$build" --target transfer_bench cirrad_emu -j4 >/dev/null
work=$(mktemp -d /tmp/cirrad_transfer_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ "${1:-}" = "--full" ]; then
  "$build/bench/transfer_bench" --size 1024 --window 10
elif [ $# -gt 0 ]; then
  "$build/bench/transfer_bench" "$@"
else
  "$build/bench/transfer_bench" --size 64 --window 3
fi
