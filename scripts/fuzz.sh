#!/usr/bin/env bash
# Fuzzing of every parser of outside input (libFuzzer, clang).
#   scripts/fuzz.sh [SECONDS]   build the fuzz targets in build/fuzz and run
#                               each for SECONDS (default 600); new inputs
#                               are kept in build/fuzz/work_NAME
#   scripts/fuzz.sh --run BIN CORPUS WORK SECONDS
#                               one target over its seed corpus (ctest uses
#                               this form for the short run)
# A crash, leak or sanitizer report fails the run; the input that caused it
# is written beside the work folder as crash-*/leak-*/timeout-*.
set -euo pipefail

run_one() {
  local bin=$1 corpus=$2 work=$3 seconds=$4
  mkdir -p "$work"
  # New inputs go to WORK (listed first); the seed corpus is only read.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work" "$corpus"
}

if [ "${1:-}" = "--run" ]; then
  shift
  run_one "$@"
  exit
fi

seconds=${1:-600}
cd "$(dirname "$0")/.."
root=$(pwd)
dir="$root/build/fuzz"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCIRRAD_FUZZ=ON \
  -DCIRRAD_FUZZ_SECONDS="$seconds" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_all
cd "$dir"
ctest -L fuzz -j"$(nproc)" --output-on-failure
