#!/bin/sh
# delcron.sh USER - removes the keep-alive cron entry that addcron.sh made
# for USER (the file "cirrad-" and the encoded user name in CIRRAD_CRON_DIR,
# default /etc/cron.d). Removing an entry that is not there succeeds; the
# user need not exist any more. addcron.sh, beside this script, does the
# work, so that both always agree on the file's name.
# Exit status: 0 done, 2 bad user name, 1 the file could not be removed.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
exec /bin/sh "$(dirname -- "$0")/addcron.sh" --remove "$@"
