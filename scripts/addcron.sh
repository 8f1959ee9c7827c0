#!/bin/sh
# addcron.sh USER - keeps USER's sync daemon alive: installs a cron entry
# that runs "cirradctl startall" every five minutes. startall starts the
# daemon of every user who is enabled and logged in and whose daemon is not
# running, and leaves everyone else alone, so a daemon that died comes back
# within five minutes while its user stays enabled and logged in.
#
# One file per user in the cron folder (CIRRAD_CRON_DIR, default
# /etc/cron.d), named "cirrad-" and the user name with every byte outside
# [A-Za-z0-9-] written as _XX (cron skips file names with a dot). The file
# is written beside its place and renamed, so cron never reads half a file;
# running the script again rewrites the same file.
# Exit status: 0 done, 2 bad user name or app folder, 1 write failure.
#
# addcron.sh --remove USER (what delcron.sh USER runs) - removes that file
# again. Removing an entry that is not there succeeds; the user need not
# exist any more. Exit status: 0 done, 2 bad user name, 1 the file could not
# be removed. One script for both, so that the removal always names the
# file the installation wrote.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

me=addcron.sh
remove=0
if [ "${1-}" = --remove ]; then
  me=delcron.sh
  remove=1
  shift
fi
user=${1-}
# A user name as the app accepts it: 1-226 bytes, no "/", no "..", no
# control or white space, not starting with "-" or ".".
valid_user() {
  case $1 in
    ''|-*|.*|*/*|*..*) return 1 ;;
  esac
  [ ${#1} -le 226 ] || return 1
  case $1 in
    *[![:graph:]]*) return 1 ;;
  esac
  return 0
}
if [ $# -ne 1 ] || ! valid_user "$user"; then
  echo "$me: bad user name" >&2
  exit 2
fi

encode() {
  rest=$1
  out=
  while [ -n "$rest" ]; do
    c=${rest%"${rest#?}"}
    rest=${rest#?}
    case $c in
      [A-Za-z0-9-]) out=$out$c ;;
      *) out=$out$(printf '_%02x' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

dir=${CIRRAD_CRON_DIR:-/etc/cron.d}
file=$dir/cirrad-$(encode "$user")
if [ "$remove" -eq 1 ]; then
  rm -f -- "$file" || exit 1
  exit 0
fi

if ! id -u -- "$user" >/dev/null 2>&1; then
  echo "addcron.sh: no such user" >&2
  exit 2
fi

# The app folder, and the platform and volume folders when they are set,
# go into the cron file: each must be absolute and hold only characters that
# mean nothing to the shell that runs the cron line (cron also turns "%"
# into a new line).
root=${CIRRAD_APP_ROOT:-/usr/local/Appstrand/cirrad}
safe_folder() {
  case $1 in
    /*) ;;
    *) return 1 ;;
  esac
  case $1 in
    *[!A-Za-z0-9/._-]*) return 1 ;;
  esac
  return 0
}
if ! safe_folder "$root"; then
  echo "addcron.sh: unsupported characters in the app folder" >&2; exit 2
fi
extra=
for var in CIRRAD_PLATFORM_ROOT CIRRAD_VOLUME_ROOT; do
  eval "val=\${$var-}"
  [ -n "$val" ] || continue
  if ! safe_folder "$val"; then
    echo "addcron.sh: unsupported characters in $var" >&2; exit 2
  fi
  extra="$extra$var=$val
"
done

tmp=$dir/.cirrad-tmp.$$
trap 'rm -f "$tmp"' EXIT
umask 022
{
  echo "# cirrad: restarts the sync daemon of user $user if it stopped."
  echo "# Installed by addcron.sh, removed by delcron.sh."
  echo "SHELL=/bin/sh"
  echo "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
  echo "CIRRAD_APP_ROOT=$root"
  printf '%s' "$extra"
  echo "*/5 * * * * root $root/bin/cirradctl startall >/dev/null 2>&1"
} >"$tmp" || exit 1
chmod 0644 "$tmp" || exit 1
mv -f "$tmp" "$file" || exit 1
trap - EXIT
exit 0
