#!/bin/sh
# delcron.sh USER - removes the keep-alive cron entry that addcron.sh made
# for USER (the file "cirrad-" and the encoded user name in CIRRAD_CRON_DIR,
# default /etc/cron.d). Removing an entry that is not there succeeds; the
# user need not exist any more.
# Exit status: 0 done, 2 bad user name, 1 the file could not be removed.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

user=${1-}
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
  echo "delcron.sh: bad user name" >&2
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
rm -f -- "$dir/cirrad-$(encode "$user")" || exit 1
exit 0
