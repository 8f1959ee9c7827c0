#!/bin/sh
# Local file system benchmarks (not tests):
#  1. walking 100,000 files in 1,000 folders with LocalFileList, against
#     find DIR -printf '%p %s %T@\n' of the same tree in the same run
#     (limit: 2x find);
#  2. a burst of 20,000 file creations in one watched folder: every path
#     arrives as an event, or the kernel queue overflows and the watcher
#     restarts; pending memory per path is reported.
# Usage: bench/localfs_bench.sh [BUILD_DIR]   (default: ./build)
set -eu
BUILD=${1:-build}
BIN="$BUILD/bench/localfs_bench"
if [ ! -x "$BIN" ]; then
  cmake --build "$BUILD" --target localfs_bench -j4
fi
WORK=$(mktemp -d /tmp/cirrad_lfs_bench_XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/tree" "$WORK/burst"
status=0
"$BIN" list "$WORK/tree" 5 || status=$?
"$BIN" burst "$WORK/burst" 20000 || status=$?
exit $status
