#!/bin/bash
# A real node reserving a slot on a js-libp2p circuit relay v2 server, run as program 1 of
# tests/netns/netns_bench.sh whose program 2 is `true`: the relay (relay_server.mjs of the relay
# interop project, its npm packages installed) listens in namespace 1 on 192.0.2.11; node B, a
# node_driver process over a real profile folder, runs in namespace 2 (192.0.2.12), started with
# `ip netns exec`.
#
#   relay_node.sh RELAY_PROJECT_DIR NODE_DRIVER
#
# Checked: B's reservation round listens on the relay's circuit address, the relay grants the
# slot and B's swarm reports the circuit listen address through the relay; B's node advertises
# that circuit route (with its own peer id at the end) and stores the reservation as active.
set -u

relay_dir="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
work=$(mktemp -d /tmp/halvo-relay-node.XXXXXX)
relay_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"

mkfifo "$work/relay.in"
(cd "$relay_dir" && exec node --import ./polyfill.mjs relay_server.mjs /ip4/192.0.2.11/tcp/0) \
  <"$work/relay.in" >"$work/relay.out" 2> >(sed 's/^/[relay log] /' >&2) &
relay_pid=$!
exec 3>"$work/relay.in"
if ! wait_for "$work/relay.out" '^RELAY ' 20; then
  echo "FAIL: the js relay did not start"
  exit 1
fi
relay_addr=$(sed -n 's/^RELAY //p' "$work/relay.out")
relay_id=${relay_addr##*/p2p/}
echo "PASS: the js relay listens on $relay_addr"

printf 'id\nreserve %s/p2p-circuit\nrelay-reservations\nquit\n' "$relay_addr" |
  ip netns exec "$ns_b" "$driver" --profile "$work/b" >"$work/b.out" \
    2> >(sed 's/^/[B log] /' >&2)
b_status=$?
sed 's/^/[B] /' "$work/b.out"
b_id=$(sed -n 's/^peer-id //p' "$work/b.out")
circuit="$relay_addr/p2p-circuit/p2p/$b_id"

check "the relay grants B a reservation" "$work/b.out" "reservation-accepted $relay_id"
check "B's swarm listens on the circuit through the relay" "$work/b.out" \
  "circuit-listen $relay_addr/p2p-circuit"
check "B's node advertises the circuit route" "$work/b.out" "advertised $circuit"
check "B's store holds the reservation as active" "$work/b.out" \
  "relay-reservation $relay_id active"
if [ "$b_status" = 0 ]; then
  echo "PASS: B answered every command"
else
  echo "FAIL: B reported a failed command (exit code $b_status)"
  failures=$((failures + 1))
fi
echo "stop" >&3
echo "$failures check(s) failed"
[ "$failures" = 0 ]
