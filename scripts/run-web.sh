#!/usr/bin/env bash
# Runs the app's web server (lighttpd with web/lighttpd.conf) in the
# foreground for an app root: the page at http://127.0.0.1:PORT/ and the web
# back end at /cgi-bin/cirrad.cgi.
# Usage: scripts/run-web.sh [--port N] [--app-root DIR] [--state-dir DIR]
#   --port       port on 127.0.0.1 (default 8081)
#   --app-root   installed app (default $CIRRAD_APP_ROOT, else
#                /usr/local/Appstrand/cirrad)
#   --state-dir  pid file (lighttpd.pid), error log and run configuration
#                (default APP_ROOT/var/web)
# Runs as root, as the NAS runs its own CGIs: the back end acts for the user
# of each request's web session and drops root's rights for the user's own
# files. The CGI gets the CIRRAD_* folders of this environment and PATH.
# lighttpd replaces this script's process (exec), so its pid is the
# script's; it also writes STATE_DIR/lighttpd.pid. Stop it with SIGTERM.
set -euo pipefail
SRC="$(cd "$(dirname "$0")/.." && pwd)"
port=8081
app="${CIRRAD_APP_ROOT:-/usr/local/Appstrand/cirrad}"
state=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --app-root) app="$2"; shift 2 ;;
    --state-dir) state="$2"; shift 2 ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
case "$port" in ''|*[!0-9]*) echo "run-web.sh: bad port '$port'" >&2; exit 2 ;; esac
app="$(cd "$app" && pwd)"
[ -n "$state" ] || state="$app/var/web"
mkdir -p "$state"
state="$(cd "$state" && pwd)"
conf="$app/etc/lighttpd.conf"
[ -f "$conf" ] || conf="$SRC/web/lighttpd.conf"

# A value for the generated configuration: a double-quoted string with "
# and \ escaped.
quote() {
  local v="${1//\\/\\\\}"
  printf '"%s"' "${v//\"/\\\"}"
}

export CIRRAD_APP_ROOT="$app"
{
  echo "var.app_root = $(quote "$app")"
  echo "var.port = $port"
  echo "var.state_dir = $(quote "$state")"
  echo "var.cgi_env = ("
  for name in CIRRAD_APP_ROOT CIRRAD_PLATFORM_ROOT CIRRAD_VOLUME_ROOT \
              CIRRAD_CRON_DIR CIRRAD_RECYCLE_SOCKET PATH TZ; do
    if [ -n "${!name:-}" ]; then
      echo "  $(quote "$name") => $(quote "${!name}"),"
    fi
  done
  echo ")"
  echo "include $(quote "$conf")"
} >"$state/lighttpd-run.conf"

exec lighttpd -D -f "$state/lighttpd-run.conf"
