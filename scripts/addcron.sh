#!/bin/sh
# addcron.sh USER - keeps the user's daemon alive (filled in with the
# management library).
exit 0
