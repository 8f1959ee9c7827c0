# Shared by the daemon benchmarks (sourced, not run): one emulator of the
# service on loopback, an app root pointing at it, a home folder with a valid
# login, and cirradd started over a synchronised folder the way the NAS runs
# it. The caller sets BUILD (and may set EMU_BIN, DAEMON_EXEC, and EMU_ARGS:
# more options of the emulator, such as "--delay-ms 40") and calls
# bench_env_start WORK, bench_settings UPLOAD DOWNLOAD, bench_daemon_start.
# bench_env_stop ends what was started and removes WORK.
# BENCH_BUILT=1 (set by scripts/bench.sh, which builds every target first
# and runs benchmarks at the same time) keeps bench_build from building: two
# builds at once in one build folder would race.

# bench_build TARGET...: brings the targets of BUILD up to date.
bench_build() {
  [ -n "${BENCH_BUILT:-}" ] || cmake --build "$BUILD" --target "$@" -j4 >/dev/null
}

EMU_PID=""
DAEMON_PID=""

bench_env_stop() {
  [ -z "$DAEMON_PID" ] || kill "$DAEMON_PID" 2>/dev/null || true
  [ -z "$EMU_PID" ] || kill "$EMU_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -z "${WORK:-}" ] || rm -rf "$WORK"
}

# Makes WORK's layout and starts the emulator; sets HOME_DIR, ROOT_DIR, BASE,
# TOKEN and EMU_DISK (the emulator's copy of the drive).
bench_env_start() {
  WORK=$1
  EMU_BIN=${EMU_BIN:-$(find "$BUILD" -name cirrad_emu -type f -perm -u+x | head -n 1)}
  HOME_DIR="$WORK/home"
  ROOT_DIR="$HOME_DIR/sync"
  EMU_DISK="$WORK/emu/disk"
  mkdir -p "$WORK/app/etc" "$WORK/emu" "$WORK/platform" "$HOME_DIR/.cirrad" \
    "$ROOT_DIR" "$WORK/volumes/volume1/.@tmp"
  TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  "$EMU_BIN" --data "$WORK/emu" --port 0 --port-file "$WORK/emu.port" \
    --token "$TOKEN" ${EMU_ARGS:-} >"$WORK/emu.log" 2>&1 &
  EMU_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/emu.port" ] && break; sleep 0.1; done
  BASE="http://127.0.0.1:$(tr -d ' \n' <"$WORK/emu.port")"
  cat >"$WORK/app/etc/service.json" <<EOF
{ "oauth_url": "$BASE", "api_url": "$BASE", "web_url": "$BASE/client/disk",
  "redirect_url": "http://127.0.0.1/cirrad/oauth",
  "client_id": "0123456789abcdef0123456789abcdef" }
EOF
  ( umask 077
    printf '{ "access_token": "%s", "refresh_token": "%s" }\n' "$TOKEN" "$TOKEN" \
      >"$HOME_DIR/.cirrad/auth.json" )
}

# bench_settings UPLOAD DOWNLOAD (true/false)
bench_settings() {
  cat >"$HOME_DIR/.cirrad/cirrad_setting.json" <<EOF
{ "local_root": "$ROOT_DIR", "size_limit": 0, "upload_limit": 0,
  "download_limit": 0, "upload": $1, "download": $2,
  "delete_remote": false, "delete_local": false, "version": 2,
  "filter_extname": [], "user_def_extname": [], "filter_path": [] }
EOF
}

# Files FOLDERS x PER empty files below DIR (folders d1.., files f1..), made
# by a few processes for all of them (a million files in seconds, not
# minutes).
bench_make_tree() {
  local dir=$1 folders=$2 per=$3
  seq -f "$dir/d%.0f" 1 "$folders" | xargs -d '\n' mkdir -p
  awk -v d="$dir" -v n="$folders" -v p="$per" 'BEGIN {
    for (f = 1; f <= n; f++) for (i = 1; i <= p; i++) printf "%s/d%d/f%d\n", d, f, i
  }' | xargs -d '\n' touch
}

bench_daemon_start() {
  env HOME="$HOME_DIR" USER="$(id -un)" CIRRAD_APP_ROOT="$WORK/app" \
    CIRRAD_PLATFORM_ROOT="$WORK/platform" CIRRAD_VOLUME_ROOT="$WORK/volumes" \
    ${DAEMON_EXEC:-} "$BUILD/cirradd" "$WORK/daemon.log" 2>"$WORK/daemon.err" &
  DAEMON_PID=$!
}

bench_daemon_alive() {
  kill -0 "$DAEMON_PID" 2>/dev/null && return 0
  echo "daemon ended, see its log:" >&2
  tail "$WORK/daemon.log" >&2
  return 1
}

# Prints what the daemon wrote to its log since the last call (call it in
# the caller's own shell, with its output redirected, not in $(...): it
# keeps its place in BENCH_LOG_AT). The log wraps in place at 50 MiB, so its
# size says nothing; the daemon's own offset in it, read from /proc, tells
# where the new text ends. Called more often than the daemon writes 50 MiB.
BENCH_LOG_AT=0
bench_log_new() {
  local pos
  [ "$(readlink "/proc/$DAEMON_PID/fd/2" 2>/dev/null)" = "$WORK/daemon.log" ] || return 0
  pos=$(awk '$1 == "pos:" { print $2 }' "/proc/$DAEMON_PID/fdinfo/2" 2>/dev/null) || true
  [ -n "$pos" ] || return 0
  if [ "$pos" -ge "$BENCH_LOG_AT" ]; then
    tail -c +"$((BENCH_LOG_AT + 1))" "$WORK/daemon.log" |
      head -c "$((pos - BENCH_LOG_AT))" || true
  else
    # wrapped: the rest of the last lap, then the new one from the start
    tail -c +"$((BENCH_LOG_AT + 1))" "$WORK/daemon.log" || true
    head -c "$pos" "$WORK/daemon.log" || true
  fi
  BENCH_LOG_AT=$pos
}

bench_now() { date +%s.%N; }
bench_diff() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b-a}'; }
