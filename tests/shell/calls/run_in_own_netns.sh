#!/usr/bin/env bash
# Runs a test in a network namespace of its own: the loopback interface and a veth pair whose
# ends stay in the namespace, one with a TEST-NET address (ICE agents leave loopback out, so they
# gather on it); nothing reaches outside the namespace.
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  echo "needs root for a network namespace; skipped"
  exit 77
fi
exec unshare --net -- bash -c '
  ip link set lo up &&
  ip link add halvo0 type veth peer name halvo1 &&
  ip addr add 198.51.100.10/24 dev halvo0 &&
  ip link set halvo1 up &&
  ip link set halvo0 up &&
  exec "$@"' bash "$@"
