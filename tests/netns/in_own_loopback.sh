#!/bin/sh
# Runs a command in a network namespace of its own with only its loopback interface up. Chromium
# aborts the requests it has in flight with ERR_NETWORK_CHANGED whenever the host's interfaces
# change, and the namespace tests running beside it add and remove bridges and veth pairs on the
# host all the time; inside a namespace of its own it sees none of that. Where no namespace can be
# made (not root), the command runs as it is.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
