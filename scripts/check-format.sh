#!/usr/bin/env bash
# Checks that every C++ source git tracks follows .clang-format; exit 1 and
# the first differences when one does not.
#   scripts/check-format.sh         check
#   scripts/check-format.sh --fix   rewrite the files that differ
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "clang-format is not installed" >&2; exit 2; }
mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "$fix" = 1 ]; then
  clang-format -i -- "${files[@]}"
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if clang-format --dry-run --Werror -- "${files[@]}" >"$log" 2>&1; then
  exit 0
fi
echo "Sources that do not follow .clang-format (scripts/check-format.sh --fix rewrites them):"
grep -E '^[^ ].*: (error|warning):' "$log" | cut -d: -f1 | sort -u | head -n 40
head -n 60 "$log"
exit 1
