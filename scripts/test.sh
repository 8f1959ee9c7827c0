#!/usr/bin/env bash
# Sets up every dependency, then builds and runs the whole test suite in each
# configuration CI checks:
#   release  - normal build, warnings as errors, all tests
#   asan     - AddressSanitizer + UndefinedBehaviorSanitizer, all tests but
#              those labelled "release_only" (budgets that need a release build)
#   tsan     - ThreadSanitizer, the tests labelled "threaded"
#   m32      - 32-bit x86 (the NAS's own target), the unit tests
#   fuzz     - clang + libFuzzer: a short run of every fuzz target
# The release build is also checked with clang-tidy (.clang-tidy) first, and
# the sources' layout with scripts/check-format.sh (.clang-format).
# After the release tests, scripts/bench.sh --smoke runs the benchmarks at a
# small size (figures printed only), and the demo's scripted tour
# (scripts/demo.sh --check) runs on the release programs.
# Usage: scripts/test.sh [--no-install] [config ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

install=1
configs=()
for a in "$@"; do
  case "$a" in
    --no-install) install=0 ;;
    release|asan|tsan|m32|fuzz) configs+=("$a") ;;
    *) echo "unknown argument: $a" >&2; exit 2 ;;
  esac
done
[ ${#configs[@]} -gt 0 ] || configs=(release asan tsan m32 fuzz)
[ "$install" -eq 0 ] || bash scripts/install-deps.sh

jobs=$(nproc)
# Most end-to-end tests spend their time waiting for a daemon's cycles, so
# on a small machine more tests than cores run at once.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

failed=()

# The checks of .clang-tidy over src/, with the build's compile commands;
# any finding fails the run.
run_tidy() {
  local dir=$1 rc=0
  if command -v run-clang-tidy >/dev/null; then
    run-clang-tidy -p "$dir" -j"$jobs" -quiet "$ROOT/src/" >"$dir.tidy.log" 2>&1 || rc=1
  else
    find "$ROOT/src" -name '*.cc' -print0 |
      xargs -0 -P"$jobs" -n4 clang-tidy -p "$dir" --quiet >"$dir.tidy.log" 2>&1 || rc=1
  fi
  if grep -Eq '(error|warning): ' "$dir.tidy.log"; then rc=1; fi
  [ "$rc" = 0 ] || grep -E -A3 '(error|warning): ' "$dir.tidy.log" | head -n 80
  return "$rc"
}
run_config() {
  local name=$1; shift
  local dir="$ROOT/build/ci-$name"
  local flags=() ctest_args=()
  case "$name" in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON) ;;
    asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DCIRRAD_SANITIZE=address); ctest_args=(-LE release_only) ;;
    tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DCIRRAD_SANITIZE=thread); ctest_args=(-L threaded) ;;
    m32)     flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRRAD_M32=ON); ctest_args=(-LE 'e2e|bench') ;;
    fuzz)    flags=(-DCMAKE_BUILD_TYPE=Debug -DCIRRAD_FUZZ=ON -DCMAKE_C_COMPILER=clang
                    -DCMAKE_CXX_COMPILER=clang++); ctest_args=(-L fuzz) ;;
  esac
  unset CIRRAD_TOOLS_DIR
  if [ "$name" = m32 ] || [ "$name" = tsan ]; then
    # The 32-bit test programs may run under user-mode emulation, which cannot
    # start further 32-bit programs: they use the native emulator and
    # recycle-bin stand-in instead. So do the thread-sanitizer tests: the
    # emulator's HTTP server library is not instrumented, and the sanitizer
    # takes its internal hand-offs between worker threads for data races.
    local native="$ROOT/build/ci-release"
    if [ ! -f "$native/CMakeCache.txt" ]; then
      cmake -S "$ROOT" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$native.configure.log" 2>&1 \
        || { cat "$native.configure.log"; return 1; }
    fi
    cmake --build "$native" -j"$jobs" --target cirrad_emu cirrad_recycled >"$native.tools.log" 2>&1 \
      || { tail -n 40 "$native.tools.log"; return 1; }
    export CIRRAD_TOOLS_DIR="$native/tools"
  fi
  echo "=== [$name] configure and build"
  cmake -S "$ROOT" -B "$dir" -DCIRRAD_WERROR=ON "${flags[@]}" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  local targets=()
  [ "$name" != fuzz ] || targets=(--target fuzz_all)
  cmake --build "$dir" -j"$jobs" "${targets[@]}" >"$dir.build.log" 2>&1 \
    || { tail -n 80 "$dir.build.log"; return 1; }
  if [ "$name" = release ]; then
    echo "=== [$name] clang-format"
    bash "$ROOT/scripts/check-format.sh" || return 1
    echo "=== [$name] clang-tidy"
    run_tidy "$dir" || return 1
  fi
  echo "=== [$name] tests"
  (cd "$dir" && ctest -j"$test_jobs" --output-on-failure "${ctest_args[@]}") || return 1
  if [ "$name" = release ]; then
    # The benchmarks at a small size, so that they keep working; their
    # timings are printed, never judged.
    echo "=== [$name] benchmark smoke run"
    bash "$ROOT/scripts/bench.sh" --smoke --build "$dir"
    echo "=== [$name] demo tour"
    bash "$ROOT/scripts/demo.sh" --check --no-install --build "$dir" || return 1
  fi
}

for c in "${configs[@]}"; do
  mkdir -p "$ROOT/build"
  if ! run_config "$c"; then failed+=("$c"); fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED configurations: ${failed[*]}"
  exit 1
fi
echo "All configurations passed: ${configs[*]}"
