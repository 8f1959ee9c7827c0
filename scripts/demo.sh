#!/usr/bin/env bash
# The app as its users get it, on 127.0.0.1, against the project's emulator
# of the cloud drive service.
#
#   scripts/demo.sh          brings everything up and keeps it running: the
#                            emulator, the recycle-bin stand-in, the web
#                            server with the web back end and the page, and a
#                            demo NAS user "cirrad_demo" (made if missing)
#                            with an admin web session. Prints the page's
#                            address, the user's synchronised folder and the
#                            drive's folder, then shows the daemon's status
#                            board live. Ctrl-C stops everything it started;
#                            the user, the folders and the drive stay for
#                            the next run (in $CIRRAD_DEMO_DIR, default
#                            /srv/cirrad-demo).
#   scripts/demo.sh --check  the same set-up with a throw-away user in a
#                            temporary folder, then a scripted tour that ends
#                            by itself; exit status 0 only if every step held.
#
# Options: --no-install (skip installing Debian packages), --port N (the
# page's port, default 8081; the emulator's is the next one; --check picks
# free ones), --build DIR (use the programs of an existing build folder
# instead of building build/demo).
# Needs root: it makes a NAS user and runs the web back end as the NAS does.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
usage() { sed -n '2,/^# Needs root/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

check=0
install=1
BUILD=""
web_port=8081
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --no-install) install=0 ;;
    --port) [ $# -ge 2 ] || usage; web_port=$2; shift ;;
    --build) [ $# -ge 2 ] || usage; BUILD=$(cd "$2" && pwd); shift ;;
    *) usage ;;
  esac
  shift
done
case "$web_port" in ''|*[!0-9]*) usage ;; esac
[ "$(id -u)" -eq 0 ] || { echo "run the demo as root (it makes a NAS user)" >&2; exit 1; }
[ "$install" -eq 0 ] || bash scripts/install-deps.sh

say() { printf '== %s\n' "$*"; }

# ---------------------------------------------------------------- build
if [ -z "$BUILD" ]; then
  BUILD="$ROOT/build/demo"
  say "Building (log in $BUILD.log)"
  mkdir -p "$ROOT/build"
  if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCIRRAD_BUILD_TESTS=OFF &&
         cmake --build "$BUILD" -j"$(nproc)"; } >"$BUILD.log" 2>&1; then
    tail -n 30 "$BUILD.log" >&2
    exit 1
  fi
fi

# ---------------------------------------------------------------- folders
# Everything the demo keeps lives in one folder that the demo user can
# reach (a checkout below /root could not be): the installed app, the
# platform folder, a volume holding the user's home, the drive and the logs.
if [ "$check" -eq 1 ]; then
  DEMO=$(mktemp -d /tmp/cirrad-check.XXXXXX)
  DEMO_USER="cirrad_chk$$"
else
  DEMO=${CIRRAD_DEMO_DIR:-/srv/cirrad-demo}
  DEMO_USER=cirrad_demo
fi
APP="$DEMO/app"
DRIVE="$DEMO/drive"
LOG="$DEMO/log"
export CIRRAD_APP_ROOT="$APP"
export CIRRAD_PLATFORM_ROOT="$DEMO/platform"
export CIRRAD_VOLUME_ROOT="$DEMO/volumes"
export CIRRAD_CRON_DIR="$DEMO/cron.d"
export CIRRAD_RECYCLE_SOCKET="cirrad_demo_recycle.$$"
SHARE="$CIRRAD_VOLUME_ROOT/volume1/homes"
mkdir -p "$DEMO" "$APP/etc" "$DRIVE/disk" "$LOG" "$DEMO/web" "$CIRRAD_PLATFORM_ROOT" \
  "$CIRRAD_CRON_DIR" "$CIRRAD_VOLUME_ROOT/volume1/.@tmp" "$SHARE"
chmod 755 "$DEMO" "$CIRRAD_VOLUME_ROOT" "$CIRRAD_VOLUME_ROOT/volume1" "$SHARE"
chmod 1777 "$CIRRAD_VOLUME_ROOT/volume1/.@tmp"
# The homes share keeps a recycle bin: what the daemon deletes locally goes
# to homes/#Recycle.
printf '{"shares": [{"name": "homes", "path": "%s", "recycle_bin": true}]}\n' "$SHARE" \
  >"$CIRRAD_PLATFORM_ROOT/shares.json"

say "Installing into $APP"
cmake --install "$BUILD" --prefix "$APP" >"$LOG/install.log"
CTL="$APP/bin/cirradctl"

# ---------------------------------------------------------------- processes
PIDS=()
DEMO_USER_MADE=0
cleanup() {
  set +e
  trap - EXIT INT TERM
  echo
  say "Stopping"
  "$CTL" stopall 2>>"$LOG/cirradctl.log"
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "$check" -eq 1 ]; then
    [ "$DEMO_USER_MADE" -eq 0 ] || userdel "$DEMO_USER" >/dev/null 2>&1
    if [ "${tour_ok:-0}" -eq 1 ]; then rm -rf "$DEMO"; else echo "Kept for a look: $DEMO"; fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# The web server first: its address is the app's redirect address that the
# service is told about.
# start_web PORT: 0 once the server answers on PORT, which nothing else
# listened on.
start_web() {
  WEB="http://127.0.0.1:$1"
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 1; fi
  bash "$ROOT/scripts/run-web.sh" --port "$1" --app-root "$APP" --state-dir "$DEMO/web" \
    >>"$LOG/web.log" 2>&1 &
  local pid=$! code
  for _ in $(seq 600); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$WEB/" || true)
    if [ "$code" != 000 ]; then PIDS+=("$pid"); return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  return 1
}
if [ "$check" -eq 1 ]; then
  # A free port below the kernel's range for outgoing connections.
  started=0
  for _ in $(seq 10); do
    if start_web $((10000 + RANDOM % 20000)); then started=1; break; fi
  done
else
  started=0
  start_web "$web_port" && started=1
fi
[ "$started" -eq 1 ] ||
  { echo "the web server did not start on port $web_port (taken?); see $LOG/web.log" >&2; exit 1; }
say "Web server on $WEB"
REDIRECT="$WEB/cgi-bin/cirrad.cgi?act=login"

# The app's registration at the service: made once, kept for later runs.
if [ -f "$DEMO/client" ]; then
  read -r CLIENT_ID SECRET <"$DEMO/client"
else
  CLIENT_ID=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077; echo "$CLIENT_ID $SECRET" >"$DEMO/client")
fi

say "Starting the cloud drive emulator (drive in $DRIVE/disk)"
rm -f "$DEMO/emu.port"
# The emulator's address is opened by the browser (the sign-in pop-up): the
# demo keeps it next to the page's port, so both can be forwarded from
# another machine; the tour takes any free port.
emu_port=0
[ "$check" -eq 1 ] || emu_port=$((web_port + 1))
"$BUILD/tools/cirrad_emu" --data "$DRIVE" --port "$emu_port" --port-file "$DEMO/emu.port" \
  --client-id "$CLIENT_ID" --client-secret "$SECRET" --redirect-url "$REDIRECT" \
  >>"$LOG/emulator.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 600); do [ -s "$DEMO/emu.port" ] && break; sleep 0.1; done
[ -s "$DEMO/emu.port" ] ||
  { echo "the emulator did not start (port $emu_port taken?); see $LOG/emulator.log" >&2; exit 1; }
EMU="http://127.0.0.1:$(cat "$DEMO/emu.port")"
cat >"$APP/etc/service.json" <<JSON
{ "oauth_url": "$EMU", "api_url": "$EMU", "web_url": "$EMU",
  "redirect_url": "$REDIRECT", "client_id": "$CLIENT_ID" }
JSON
chmod 644 "$APP/etc/service.json"
(umask 077; printf '{ "client_secret": "%s" }\n' "$SECRET" >"$APP/etc/service_secret.json")

say "Starting the recycle-bin stand-in"
"$BUILD/tools/cirrad_recycled" >>"$LOG/recycled.log" 2>&1 &
PIDS+=($!)

# ---------------------------------------------------------------- the user
if ! id "$DEMO_USER" >/dev/null 2>&1; then
  say "Making the NAS user $DEMO_USER"
  useradd -M -d "$SHARE/$DEMO_USER" -s /usr/sbin/nologin "$DEMO_USER"
  DEMO_USER_MADE=1
fi
HOME_DIR=$(getent passwd "$DEMO_USER" | cut -d: -f6)
SYNC_DIR="$HOME_DIR/cirrad"
if [ ! -d "$SYNC_DIR" ]; then
  mkdir -p "$SYNC_DIR" "$DRIVE/disk"
  echo "hello from the NAS" >"$SYNC_DIR/from-nas.txt"
  echo "hello from the cloud drive" >"$DRIVE/disk/from-drive.txt"
  if [ "$check" -eq 0 ]; then
    # Something for the folder picker to show.
    mkdir -p "$SYNC_DIR/photos" "$DRIVE/disk/reports"
    head -c 300000 /dev/urandom >"$SYNC_DIR/photos/holiday.jpg"
    echo "quarterly figures" >"$DRIVE/disk/reports/q4.txt"
  fi
fi
chown -R "$DEMO_USER:" "$HOME_DIR"

# The emulator keeps no tokens across runs: a user who signed in last time
# keeps the account token it holds.
AUTH="$HOME_DIR/.cirrad/auth.json"
if [ -f "$AUTH" ]; then
  token=$(jq -r '.refresh_token // empty' "$AUTH" 2>/dev/null || true)
  [ -z "$token" ] || curl -sf -o /dev/null -X POST -G --data-urlencode "token=$token" "$EMU/_emu/token"
fi
# The daemon of a user who was enabled last time comes back now (the page
# takes an enabled user without a running daemon as disabled).
"$CTL" startall 2>>"$LOG/cirradctl.log" || true

SID=$("$APP/bin/cirrad_adminlogin" --no-password --lifetime 604800 "$DEMO_USER")
PAGE="$WEB/?sid=$SID"

# The board as text: one row per line, tags dropped, the five entities
# the board writes turned back into characters.
board_text() {
  sed -e 's#</tr>#\n#g; s#</td>#  #g; s#<[^>]*>##g' \
      -e 's#&lt;#<#g; s#&gt;#>#g; s#&quot;#"#g; s#&\#39;#'"'"'#g; s#&amp;#\&#g' |
    sed -e 's/[[:space:]]*$//' -e '/^$/d' -e 's/^/   /'
}
show_board() {
  local html
  if html=$("$CTL" status "$DEMO_USER" 2>/dev/null); then
    printf '%s\n' "$html" | board_text
  else
    echo "   (no daemon runs for $DEMO_USER: sign in on the page and save the settings)"
  fi
}

if [ "$check" -eq 0 ]; then
  header=$(cat <<TEXT
cirrad demo - Ctrl-C stops everything it started

  Page (signed in as $DEMO_USER):  $PAGE
  Synchronised folder:           $SYNC_DIR
  Cloud drive folder:            $DRIVE/disk
  Logs:                          $LOG, $HOME_DIR/.cirrad/cir_log.txt

Status board of $DEMO_USER's daemon:
TEXT
)
  while :; do
    board=$(show_board)
    printf '\033[H\033[2J%s\n%s\n\n   (%s)\n' "$header" "$board" "$(date +%T)"
    sleep 2
  done
fi

# ---------------------------------------------------------------- the tour
tour_ok=0
failures=0
step() { say "$*"; }
pass() { echo "   ok: $*"; }
fail() { echo "   FAILED: $*"; failures=$((failures + 1)); }
# wait_for SECONDS WHAT COMMAND...: polls once a second; a step that does not
# hold is counted and the tour goes on.
wait_for() {
  local secs=$1 what=$2 i; shift 2
  for ((i = 1; i <= secs; i++)); do
    if "$@"; then pass "$what (${i}s)"; return 0; fi
    sleep 1
  done
  fail "$what (not within ${secs}s)"
}
cgi() { curl -sf "$WEB/cgi-bin/cirrad.cgi" --data-urlencode "sid=$SID" "$@"; }
# json_true KEY: the JSON answer on standard input has KEY true.
json_true() { jq -e ".$1 == true" >/dev/null 2>&1; }
# Puts a file on the drive the way a client of the service does: asks for an
# upload link, then sends the content there.
DRIVE_TOKEN="demo-check-$$"
curl -sf -o /dev/null -X POST "$EMU/_emu/token?token=$DRIVE_TOKEN"
drive_put() {
  local href
  href=$(curl -sf -G -H "Authorization: OAuth $DRIVE_TOKEN" \
    --data-urlencode "path=$1" --data-urlencode "overwrite=true" \
    "$EMU/v1/disk/resources/upload" | jq -r '.href // empty')
  [ -n "$href" ] && printf '%s' "$2" | curl -sf -o /dev/null -X PUT --data-binary @- "$href"
}
same() { cmp -s "$1" "$2"; }
# Both versions of the conflict on one side: each content in conflict.txt or
# a numbered copy of it.
both_versions() {
  grep -qx "from the NAS" "$1"/conflict*.txt 2>/dev/null &&
    grep -qx "from the drive" "$1"/conflict*.txt 2>/dev/null
}

step "Sign in through the web back end's login callback"
# The page starts the sign-in: its address carries a one-time state.
url=$(cgi --data-urlencode "act=begin_login" | jq -r '.url // empty' 2>/dev/null)
state=${url##*&state=}
if [ -n "$url" ] && [[ "$state" =~ ^[0-9a-f]{32}$ ]]; then
  pass "begin_login gives the sign-in address with a one-time state"
else
  fail "begin_login answered no sign-in address: $url"
fi
back=$(curl -s -o /dev/null -w '%{redirect_url}' --data-urlencode "response_type=code" \
  --data-urlencode "client_id=$CLIENT_ID" --data-urlencode "state=$state" \
  --data-urlencode "decision=allow" "$EMU/authorize")
case "$back" in
  "$REDIRECT&code="*) pass "the emulator's consent sends the browser back with a code" ;;
  *) fail "no code from the emulator: $back" ;;
esac
page=$(curl -s "$back")
if grep -q "window.close" <<<"$page" && ! grep -q alert <<<"$page"; then
  pass "the callback page closes the pop-up"
else
  fail "login callback answered: $page"
fi
cgi --data-urlencode "act=check_login" | json_true login && pass "check_login: logged in" ||
  fail "check_login does not see the login"

step "Save the settings through the web back end"
conf=$(cgi --data-urlencode "act=get_conf" | jq -c '.conf // empty' 2>/dev/null)
if [ -n "$conf" ] && cgi --data-urlencode "act=set_conf" --data-urlencode "conf=$conf" | json_true success; then
  pass "set_conf stored the settings (folder $SYNC_DIR)"
else
  fail "set_conf (conf: ${conf:-none})"
fi
daemon_runs() { "$CTL" status "$DEMO_USER" >/dev/null 2>&1; }
wait_for 90 "the daemon runs" daemon_runs
cgi --data-urlencode "act=check_enable" | json_true enable && pass "check_enable: enabled" ||
  fail "check_enable"

step "The first round: each side gets the other's file"
wait_for 90 "from-nas.txt is on the drive" same "$SYNC_DIR/from-nas.txt" "$DRIVE/disk/from-nas.txt"
wait_for 90 "from-drive.txt is in the synchronised folder" same "$DRIVE/disk/from-drive.txt" "$SYNC_DIR/from-drive.txt"

step "A file made locally appears on the drive"
echo "made on the NAS at $(date)" >"$SYNC_DIR/made-locally.txt"
chown "$DEMO_USER:" "$SYNC_DIR/made-locally.txt"
wait_for 90 "made-locally.txt is on the drive" same "$SYNC_DIR/made-locally.txt" "$DRIVE/disk/made-locally.txt"

step "Disable, change both sides, enable again (through the web back end)"
cgi --data-urlencode "act=disable" | json_true success && pass "disabled" || fail "disable"
drive_put "/put-on-drive.txt" "put on the drive" && pass "put-on-drive.txt uploaded to the drive" ||
  fail "upload to the drive"
# The NAS copy a minute older than the drive's, as two edits made apart.
echo "from the NAS" >"$SYNC_DIR/conflict.txt"
touch -d "@$(($(date +%s) - 60))" "$SYNC_DIR/conflict.txt"
chown "$DEMO_USER:" "$SYNC_DIR/conflict.txt"
drive_put "/conflict.txt" "from the drive"$'\n' && pass "conflict.txt made on both sides, different" ||
  fail "conflict.txt on the drive"
cgi --data-urlencode "act=enable" | json_true success && pass "enabled" || fail "enable"

step "After the restart"
wait_for 120 "put-on-drive.txt appears locally" same "$DRIVE/disk/put-on-drive.txt" "$SYNC_DIR/put-on-drive.txt"
wait_for 120 "the conflict kept both versions locally" both_versions "$SYNC_DIR"
wait_for 120 "the conflict kept both versions on the drive" both_versions "$DRIVE/disk"

step "The status board"
board=$(cgi --data-urlencode "act=status")
if json_true success <<<"$board"; then
  "$CTL" status "$DEMO_USER" 2>/dev/null | board_text
  pass "status answered"
else
  fail "status: $board"
fi
echo "   synchronised folder:"; (cd "$SYNC_DIR" && find . -type f | sort | sed 's/^/     /')
echo "   drive:"; (cd "$DRIVE/disk" && find . -type f | sort | sed 's/^/     /')

if [ "$failures" -eq 0 ]; then
  tour_ok=1
  say "Every step held"
  exit 0
fi
say "$failures step(s) failed; logs in $LOG and $HOME_DIR/.cirrad"
exit 1
