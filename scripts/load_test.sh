#!/usr/bin/env bash
# Load test, long form: twenty NAS users (real Unix users made for the run),
# each with a daemon started by cirradctl and a folder of 5,000 files, all
# against one emulator in which each user has a drive account of its own;
# changes on both sides while they synchronise. Prints every daemon's idle
# processor time and resident memory (idle and peak) and a verdict: all
# converged, memory within 40 MiB idle and 60 MiB peak, idle processor time
# under 1 % of a core, no daemon reaching another user's files or socket.
#   scripts/load_test.sh [--users N] [--files N] [--idle SECONDS]
#                        [--limit SECONDS to converge] [--build DIR]
# Runs as root (it makes users). The short form is ctest's load_e2e_test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
users=20 files=5000 idle=60 limit=3600 build="$root/build/load"
while [ $# -gt 0 ]; do
  case "$1" in
    --users) users=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--users N] [--files N] [--idle SECONDS] [--limit SECONDS] [--build DIR]" >&2; exit 2 ;;
  esac
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target load_e2e_test cirradd cirradctl cirrad_emu >/dev/null
log="$build/load_test.log"
set +e
# A whole walk of every drive each 5 minutes, as a shortened stand-in for
# the hourly one; drive changes are seen by the checks every 3 s.
CIRRAD_BUILD_DIR="$build" CIRRAD_SOURCE_DIR="$root" \
  CIRRAD_LOAD_USERS="$users" CIRRAD_LOAD_FILES="$files" \
  CIRRAD_LOAD_IDLE_SECONDS="$idle" CIRRAD_LOAD_WALK_SECONDS=300 \
  CIRRAD_LOAD_LIMIT_SECONDS="$limit" \
  CIRRAD_LOAD_JUDGE_CPU=1 \
  "$build/load_e2e_test" 2>&1 | grep -v '^\[cirrad_setting' | tee "$log"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -eq 0 ]; then
  echo "VERDICT: PASS ($users users x $files files; log $log)"
else
  echo "VERDICT: FAIL ($users users x $files files; log $log)"
fi
exit "$status"
