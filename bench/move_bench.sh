#!/usr/bin/env bash
# Benchmark of renames through the real daemon (not a test): what carrying
# the rename of a synchronised folder costs, against moving the same files
# as new ones. cirradd synchronises a folder of FILES files (folders of PER
# files of SIZE bytes, each file its own content) with the emulator of the
# service; then, one after another, each from a settled state:
#   nas       the folder renamed on the NAS, until the drive holds it under
#             the new name alone and SyncFiles records every file there;
#   drive     the folder renamed on the drive the way a user does in the
#             service's web interface (/_emu/move), until the NAS holds it
#             under the new name alone and SyncFiles records it there;
#   upload    the baseline of nas: a new folder of the same files put into
#             the synchronised folder, until the drive holds it and SyncFiles
#             records it;
#   download  the baseline of drive: a new folder of the same files put on
#             the drive, until the NAS holds it and SyncFiles records it.
# Each reports the seconds until then, and the requests by kind and the
# bytes the emulator counted until the daemon's second change check after
# that (so that the merge a check starts is in): "requests" leaves out
# those checks (the schedule's, which an idle daemon makes too); content
# bytes are the files' bytes through transfer links, answer bytes the
# bodies of the service's answers (listings). The seconds of nas and upload
# include the watcher's quiet period (10 s; also reported without it), those
# of drive and download the wait for the daemon's change check (every CHECK
# seconds here: CIRRAD_REMOTE_CHECK_SECONDS; a minute when idle, ten after a
# merge in the shipped schedule), also reported from that check on.
#
#   bench/move_bench.sh [BUILD_DIR] [--files N] [--per P] [--size BYTES]
#       [--check S]
#   defaults: 200 files in folders of 100, 4096 bytes each, a check every
#   second (CI); the full run uses 10,000 files.
# Every figure is also printed as "RESULT moves.N.CASE.key value".
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build
FILES=200; PER=100; SIZE=4096; CHECK=1
QUIET=10
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { BUILD=$1; shift; }
while [ $# -gt 0 ]; do
  case "$1" in
    --files) FILES=$2; shift ;;
    --per) PER=$2; shift ;;
    --size) SIZE=$2; shift ;;
    --check) CHECK=$2; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
FOLDERS=$(( (FILES + PER - 1) / PER ))
KEY="moves.$FILES"
# A guard against a run that never settles, not a figure.
LIMIT=$((120 + FILES / 20))
# shellcheck source=bench/daemon_env.sh
. "$SRC/bench/daemon_env.sh"

cmake --build "$BUILD" --target cirradd cirrad_emu -j4 >/dev/null
trap bench_env_stop EXIT
bench_env_start "$(mktemp -d /tmp/cirrad_move_bench.XXXXXX)"
DB="$HOME_DIR/.cirrad/test.db"

# The files, once, outside both sides: FOLDERS folders d1.. of PER files.
TREE="$WORK/tree"
echo "making $FILES files of $SIZE bytes in $FOLDERS folders"
left=$FILES
for f in $(seq "$FOLDERS"); do
  n=$((left < PER ? left : PER))
  left=$((left - n))
  mkdir -p "$TREE/d$f"
  head -c $((n * SIZE)) /dev/urandom | split -b "$SIZE" -a 4 -d - "$TREE/d$f/f"
done
cp -r "$TREE" "$ROOT_DIR/album"
bench_settings true true

counter() {
  curl -sSf "$BASE/_emu/counters" | sed -n "s/.*\"$1\": *\([0-9]*\).*/\1/p"
}
files_in() { find "$1" -type f 2>/dev/null | wc -l; }
synced_in() {
  sqlite3 -readonly -cmd '.timeout 2000' "$DB" \
    "SELECT COUNT(*) FROM SyncFiles WHERE ISFOLDER=0 AND PATH LIKE '$1/%';" \
    2>/dev/null || echo 0
}
# Both sides hold every file under /$1 (and nothing under /$2 when given),
# and SyncFiles records them there (and none under /$2).
settled() {
  local side
  for side in "$ROOT_DIR" "$EMU_DISK"; do
    [ "$(files_in "$side/$1")" -eq "$FILES" ] || return 1
    [ -z "${2:-}" ] || [ ! -e "$side/$2" ] || return 1
  done
  [ "$(synced_in "/$1")" -eq "$FILES" ] || return 1
  [ -z "${2:-}" ] || [ "$(synced_in "/$2")" -eq 0 ]
}
# Waits (LIMIT s at most) for settled ARGS..., noting in T_CHECK when the
# emulator first counted a change check since its counters were reset.
T_CHECK=""
wait_settled() {
  local end=$((SECONDS + LIMIT))
  T_CHECK=""
  until settled "$@"; do
    bench_daemon_alive || return 1
    if [ "$SECONDS" -ge "$end" ]; then
      echo "not settled within $LIMIT s; see $WORK/daemon.log" >&2
      return 1
    fi
    [ -n "$T_CHECK" ] || [ "$(counter last_uploaded)" = 0 ] || T_CHECK=$(bench_now)
    sleep 0.1
  done
}
# Waits until the daemon has made two more change checks.
two_checks() {
  local c0 end=$((SECONDS + LIMIT))
  c0=$(counter last_uploaded)
  until [ "$(counter last_uploaded)" -ge $((c0 + 2)) ]; do
    bench_daemon_alive || return 1
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

RESULTS="$WORK/results"
: >"$RESULTS"
# figures CASE T0 T1: the case's figures from the emulator's counters.
figures() {
  local name=$1 t0=$2 t1=$3 tc=${T_CHECK:-}
  curl -sSf "$BASE/_emu/counters" | tr -d '{}" ' | tr ',' '\n' |
    awk -F: -v key="$KEY.$name" -v s="$(bench_diff "$t0" "$t1")" \
      -v after="$([ -n "$tc" ] && bench_diff "$tc" "$t1" || echo)" \
      -v quiet="$QUIET" -v name="$name" '
    NF == 2 { c[$1] = $2 }
    END {
      n = split("move list mkdir delete operation upload_link download_link " \
                "transfer_put transfer_get disk token authorize", kinds, " ")
      req = 0; text = ""
      for (i = 1; i <= n; i++) {
        req += c[kinds[i]]
        if (c[kinds[i]] > 0) text = text sprintf(" %s %d,", kinds[i], c[kinds[i]])
      }
      content = c["upload_bytes"] + c["download_bytes"]
      printf "%s: %.2f s; %d requests (%s and %d change checks); %d content bytes " \
             "(up %d, down %d), %d answer bytes\n", name, s, req,
             text == "" ? " none" : substr(text, 1, length(text) - 1),
             c["last_uploaded"], content, c["upload_bytes"], c["download_bytes"],
             c["answer_bytes"]
      printf "RESULT %s.s %.2f\n", key, s
      if (name == "nas" || name == "upload") printf "RESULT %s.after_quiet_s %.2f\n", key, s - quiet
      if (after != "" && (name == "drive" || name == "download")) printf "RESULT %s.after_check_s %.2f\n", key, after
      printf "RESULT %s.requests %d\nRESULT %s.list_requests %d\n", key, req, key, c["list"]
      printf "RESULT %s.carry_requests %d\nRESULT %s.move_requests %d\n", key,
             req - c["list"], key, c["move"]
      printf "RESULT %s.content_bytes %d\nRESULT %s.answer_bytes %d\n", key, content,
             key, c["answer_bytes"]
    }' | tee -a "$RESULTS" | grep -v '^RESULT '
}

# run CASE ACTION SETTLED_ARGS...: one case from a settled daemon (one that
# made two change checks since it settled); it ends settled again.
run_case() {
  local name=$1 action=$2 t0 t1
  shift 2
  curl -sSf -X POST "$BASE/_emu/reset_counters" >/dev/null
  t0=$(bench_now)
  "$action"
  wait_settled "$@"
  t1=$(bench_now)
  two_checks
  figures "$name" "$t0" "$t1"
}

CIRRAD_REMOTE_CHECK_SECONDS=$CHECK bench_daemon_start
T0=$(bench_now)
wait_settled album
echo "first synchronisation of $FILES files: $(bench_diff "$T0" "$(bench_now)") s"
two_checks

rename_on_nas() { mv "$ROOT_DIR/album" "$ROOT_DIR/album2"; }
rename_on_drive() {
  curl -sSf -o /dev/null -X POST "$BASE/_emu/move?from=%2Falbum2&to=%2Falbum3"
}
new_on_nas() { mv "$WORK/up" "$ROOT_DIR/fresh_up"; }
new_on_drive() { mv "$WORK/down" "$EMU_DISK/fresh_down"; }

run_case nas rename_on_nas album2 album
run_case drive rename_on_drive album3 album2
cp -r "$TREE" "$WORK/up"
run_case upload new_on_nas fresh_up
# Fresh times: the drive's change check sees them as the newest uploads.
cp -r "$TREE" "$WORK/down"
run_case download new_on_drive fresh_down

# The renames beside their baselines.
grep '^RESULT ' "$RESULTS" | sed 's/^RESULT //' | awk -v key="$KEY" '
  { v[$1] = $2 }
  function cmp(what, a, b, k, unit) {
    x = v[key "." a "." k]; y = v[key "." b "." k]
    printf "  %-28s %12s vs %12s %s, ratio %s\n", what, x, y, unit,
           (y > 0 ? sprintf("%.4f", x / y) : "-")
  }
  END {
    print "rename on the NAS vs a fresh upload of the same files:"
    cmp("requests", "nas", "upload", "requests", "")
    cmp("content bytes", "nas", "upload", "content_bytes", "")
    cmp("answer bytes", "nas", "upload", "answer_bytes", "")
    cmp("seconds", "nas", "upload", "s", "s")
    cmp("seconds after the quiet period", "nas", "upload", "after_quiet_s", "s")
    print "rename on the drive vs a fresh download of the same files:"
    cmp("requests", "drive", "download", "requests", "")
    cmp("listing requests", "drive", "download", "list_requests", "")
    cmp("content bytes", "drive", "download", "content_bytes", "")
    cmp("answer bytes", "drive", "download", "answer_bytes", "")
    cmp("seconds", "drive", "download", "s", "s")
    cmp("seconds after the change check", "drive", "download", "after_check_s", "s")
  }'
grep '^RESULT ' "$RESULTS"
bench_daemon_alive
