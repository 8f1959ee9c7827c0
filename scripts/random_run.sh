#!/usr/bin/env bash
# The long randomized run: the real daemon against the emulator with random
# operations on both sides, service faults and kills, checked against a
# model of what the user did at every quiet point (tests/random_e2e_test.cc;
# the test suite runs a short form of it).
#   scripts/random_run.sh [--ops N] [--seed S] [--burst N] [--rounds N]
#                         [--build DIR] [--keep DIR]
# --ops     operations in all (default 10000)
# --seed    seed of the random choices (default: the time; printed)
# --burst   operations per round (default 50)
# --rounds  rounds between quiet points (default 3)
# --build   release build folder (default build/random, built when needed)
# --keep    where the daemon's logs go when a check fails
#           (default build/random/failed-SEED)
# Exit status 0 when every quiet point held.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
ops=10000
seed=$(date +%s)
burst=50
rounds=3
build="$root/build/random"
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --ops) ops=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --burst) burst=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -n "$keep" ] || keep="$build/failed-$seed"
if [ ! -x "$build/random_e2e_test" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target random_e2e_test cirradd cirrad_emu cirrad_recycled
fi
echo "random run: seed $seed, $ops operations (replay: $0 --seed $seed --ops $ops --burst $burst --rounds $rounds)"
CIRRAD_BUILD_DIR="$build" CIRRAD_SOURCE_DIR="$root" \
CIRRAD_RANDOM_SEED="$seed" CIRRAD_RANDOM_OPS="$ops" \
CIRRAD_RANDOM_BURST="$burst" CIRRAD_RANDOM_ROUNDS="$rounds" CIRRAD_RANDOM_KEEP="$keep" \
  "$build/random_e2e_test"
