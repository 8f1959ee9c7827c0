#!/usr/bin/env bash
# The Debian package on this machine: built with cpack from the build folder,
# installed with dpkg into the real app root, used (the control tool prints
# the login address from the installed programs and settings), removed and
# purged. After the purge nothing of it may be left outside the app root, and
# the app root itself is gone.
#
# Installs into /usr/local/Appstrand/cirrad, so ctest runs it alone
# (RUN_SERIAL); every other test uses an app root of its own
# (CIRRAD_APP_ROOT). A lock file serialises it with runs from other checkouts
# on the same machine. Needs root, dpkg and cpack; exit 77 (skipped) without.
# Usage: tests/e2e/package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=${1:?build folder}
SOURCE=${2:?source folder}
APP=/usr/local/Appstrand/cirrad
UNITS=/lib/systemd/system
WANTS=/etc/systemd/system/multi-user.target.wants
CRON=/etc/cron.d/cirrad-root
# Dropped into the app root while this test holds the package, so that a run
# killed half-way is recognised (and cleaned up) by the next one.
MARK=$APP/etc/.package-test

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null || ! command -v cpack >/dev/null; then
  echo "SKIP: needs root, dpkg and cpack"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

links() { local f; for f; do [ -L "$f" ] || return 1; done; }
none() { local f; for f; do [ ! -e "$f" ] && [ ! -L "$f" ] || return 1; done; }
quiet() { "$@" >/dev/null; }

exec 9>/run/lock/cirrad-package-test.lock
flock 9

installed() { dpkg-query -W -f='${Status}' cirrad 2>/dev/null | grep -q 'ok installed'; }
# dpkg refuses to run while another dpkg or apt holds its lock: wait for it.
dpkg_retry() {
  local out rc
  for _ in $(seq 60); do
    out=$(dpkg "$@" 2>&1); rc=$?
    if [ $rc -eq 0 ] || ! grep -q 'lock' <<<"$out"; then
      printf '%s\n' "$out"
      return $rc
    fi
    sleep 2
  done
  printf '%s\n' "$out"
  return 1
}

if installed || [ -e "$APP" ]; then
  if [ -e "$MARK" ]; then
    echo "A killed run left the package installed: purging it first"
    dpkg_retry --purge cirrad >/dev/null
  else
    echo "FAIL: cirrad is already installed (or $APP exists); this test would replace it"
    exit 1
  fi
fi

WORK=$(mktemp -d /tmp/cirrad_package.XXXXXX)
cleanup() {
  if installed; then dpkg_retry --purge cirrad >/dev/null 2>&1; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Everything outside the app root that the package or its scripts could
# touch. Files that other processes on the machine change on their own (the
# user database and its locks while other tests make users) are left out.
snapshot() {
  find /etc /lib/systemd /usr/lib/systemd /var/lib/systemd /usr/local /opt \
       /var/spool/cron -xdev 2>/dev/null |
    grep -Ev '^/etc/(passwd|group|shadow|gshadow|subuid|subgid)[-+]?$|^/etc/[^/]*\.lock$' |
    sort
}
snapshot >"$WORK/before"

echo "== cpack -G DEB"
if ! (cd "$BUILD" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1); then
  cat "$WORK/cpack.log"; exit 1
fi
DEB=$(ls "$WORK"/out/cirrad_*.deb)

echo "== What the package declares"
control=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $control"
for dep in libcurl libjson-c libsqlite3 libssl daemontools lighttpd; do
  check "depends on $dep" grep -q "$dep" <<<"$control"
done
listing=$(dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|')
for f in bin/cirradd bin/cirrad_cgi bin/cirradctl bin/addcron.sh bin/delcron.sh; do
  check "ships $f" grep -qx "$APP/$f" <<<"$listing"
done
if [ -d "$SOURCE/web/www" ]; then
  while IFS= read -r f; do
    check "ships the page's www/$f" grep -qx "$APP/www/$f" <<<"$listing"
  done < <(cd "$SOURCE/web/www" && find . -type f | sed 's|^\./||')
fi
# Outside the app root only files of dpkg's own (removed with the package).
outside=$(grep -v "^$APP/" <<<"$listing" | grep -v '/$' |
          grep -vx "$UNITS/cirrad.service" | grep -vx "$UNITS/cirrad-web.service" || true)
check "no other file outside the app root" [ -z "$outside" ]
[ -z "$outside" ] || echo "$outside"

echo "== dpkg -i"
dpkg_retry -i "$DEB" >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }
touch "$MARK"
check "installed" installed
check "boot unit starts the daemons" grep -qx "ExecStart=$APP/bin/cirradctl startall" "$UNITS/cirrad.service"
check "boot unit stops the daemons" grep -qx "ExecStop=$APP/bin/cirradctl stopall" "$UNITS/cirrad.service"
check "web server unit runs the installed script" grep -q "^ExecStart=$APP/bin/run-web.sh " "$UNITS/cirrad-web.service"
check "both units enabled" links "$WANTS/cirrad.service" "$WANTS/cirrad-web.service"

# The installed programs as an administrator runs them: no test variables.
run() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

echo "== cirradctl loginurl from the installed programs"
cat >"$APP/etc/service.json" <<'JSON'
{ "oauth_url": "https://oauth.example.test", "api_url": "https://api.example.test",
  "web_url": "https://drive.example.test", "redirect_url": "https://nas.example.test/cirrad/oauth",
  "client_id": "0123456789abcdef0123456789abcdef" }
JSON
url=$(run "$APP/bin/cirradctl" loginurl)
rc=$?
echo "$url"
check "loginurl exits 0" [ $rc -eq 0 ]
check "loginurl prints the address" [ "$url" = \
  "https://oauth.example.test/authorize?response_type=code&client_id=0123456789abcdef0123456789abcdef" ]

echo "== An enabled user and its cron entry"
# The enabled-user list makes the platform's named locks; removal stops the
# daemons of the listed users.
check "cirradctl enable root" run "$APP/bin/cirradctl" enable root
check "check_enable says true" [ "$(run "$APP/bin/cirradctl" check_enable root)" = true ]
check "addcron.sh writes the entry" run "$APP/bin/addcron.sh" root
if [ -x "$APP/bin/cirrad_adminlogin" ]; then
  # A web session, as an administrator opens one for the page.
  check "a web session for root" quiet run "$APP/bin/cirrad_adminlogin" --no-password root
fi
check "it runs the installed control tool" grep -q "$APP/bin/cirradctl startall" "$CRON"

echo "== dpkg --purge"
dpkg_retry --purge cirrad >"$WORK/purge.log" || { cat "$WORK/purge.log"; fail "purge"; }
check "not installed any more" bash -c "! dpkg-query -W -f='\${Status}' cirrad 2>/dev/null | grep -q installed"
check "app root gone" [ ! -e "$APP" ]
check "units gone, no longer enabled" none "$UNITS/cirrad.service" "$UNITS/cirrad-web.service" \
  "$WANTS/cirrad.service" "$WANTS/cirrad-web.service"
check "cron entry gone" [ ! -e "$CRON" ]
snapshot >"$WORK/after"
left=$(comm -13 "$WORK/before" "$WORK/after")
check "nothing new left outside the app root" [ -z "$left" ]
[ -z "$left" ] || echo "$left"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package installed, used and purged cleanly"
