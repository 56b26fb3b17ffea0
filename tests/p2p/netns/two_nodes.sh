#!/bin/bash
# Two real nodes in two network namespaces on TEST-NET, run as program 1 of the namespace bench
# (tests/netns/netns_bench.sh), whose program 2 is `true`: node A runs here in namespace 1
# (192.0.2.11) and listens on 0.0.0.0; node B runs in namespace 2 (192.0.2.12), started with
# `ip netns exec`. Both are node_driver processes over real profile folders.
#
#   two_nodes.sh [--dial-checks] NODE_DRIVER
#
# Always checked: A listens on 0.0.0.0 and offers its TEST-NET address; B's store holds A's
# routes; B builds its dial candidates from the store in route-class order (under the policy
# read without presence only the private route survives; with presence, the private route, the
# circuit, QUIC, then plain TCP; the loopback route is never stored); A's
# listener takes a TCP connection from namespace 2; B stopped and started again, in the same
# process and in a new one, keeps its peer id.
#
# With --dial-checks (as CTest runs it) also: B dials the candidates in order through its node (NodeCommand
# DialAddress) until A's TEST-NET route connects; both sides see the connection; each side's
# route tracker classifies it as direct_tcp on the internet scope (TEST-NET is public to the
# node's address rules), and B's node raises "chat-transport-changed"; after the restart B's first
# candidate is the route that succeeded.
set -u

dial_checks=0
if [ "${1:-}" = "--dial-checks" ]; then
  dial_checks=1
  shift
fi
driver="$1"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
a_ip=192.0.2.11
b_ip=192.0.2.12

work=$(mktemp -d /tmp/halvo-two-nodes.XXXXXX)
a_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$a_pid" ] && kill "$a_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/checks.sh"

# ---- node A in this namespace ----
mkfifo "$work/a.in"
"$driver" --profile "$work/a" <"$work/a.in" >"$work/a.out" 2> >(sed 's/^/[A log] /' >&2) &
a_pid=$!
exec 3>"$work/a.in"
echo "id" >&3
echo "listen 10000" >&3
if ! wait_for "$work/a.out" '^\(ok\|error\) listen' 15; then
  echo "FAIL: node A did not report its listen addresses"
  cat "$work/a.out"
  exit 1
fi
a_id=$(sed -n 's/^peer-id //p' "$work/a.out")
a_tcp=$(sed -n "s|^listen \(/ip4/$a_ip/tcp/[0-9]*/p2p/.*\)|\1|p" "$work/a.out" | head -n1)
if [ -z "$a_id" ] || [ -z "$a_tcp" ]; then
  echo "FAIL: node A offers no TEST-NET listen address"
  cat "$work/a.out"
  exit 1
fi
echo "PASS: node A ($a_id) listens on 0.0.0.0 and offers $a_tcp"
a_port=$(echo "$a_tcp" | cut -d/ -f5)

# A's routes as B's store holds them: the TEST-NET route that works, and four that cannot (a
# private address no namespace has, a circuit through a relay outside the bench, QUIC, which the
# node does not listen on, and loopback, which the store refuses).
relay=12D3KooWAHoEkEqnKzM5PXFygh2movVBCSX3k8tDsT2cneU68Gze
a_lan="/ip4/10.213.0.11/tcp/$a_port/p2p/$a_id"
a_circuit="/ip4/198.51.100.7/tcp/4001/p2p/$relay/p2p-circuit/p2p/$a_id"
a_quic="/ip4/$a_ip/udp/$a_port/quic-v1/p2p/$a_id"
a_loopback="/ip4/127.0.0.1/tcp/$a_port/p2p/$a_id"

# ---- node B in namespace 2: first run ----
{
  echo "id"
  echo "add-contact $a_id $a_tcp $a_quic $a_circuit $a_loopback $a_lan"
  echo "candidates $a_id"
  echo "candidates $a_id presence"
  echo "tcp-reach $a_tcp"
  if [ "$dial_checks" = 1 ]; then
    echo "dial $a_id presence"
    echo "connection $a_id 5000"
    echo "route $a_id 5000"
    echo "event chat-transport-changed 5000"
  fi
  echo "stop"
  echo "start"
  echo "id"
  echo "quit"
} | ip netns exec "$ns_b" "$driver" --profile "$work/b" >"$work/b1.out" \
  2> >(sed 's/^/[B log] /' >&2)
b1_status=$?
sed 's/^/[B] /' "$work/b1.out"
b_id=$(sed -n 's/^peer-id //p' "$work/b1.out" | head -n1)
b_ids=$(sed -n 's/^peer-id //p' "$work/b1.out" | sort -u | wc -l)

check "B stores A as a contact with its routes" "$work/b1.out" "ok add-contact"
check_lines "without presence (no uplink: DegradedNoUplink) only the private route survives" \
  "$work/b1.out" "candidate policy" "$a_lan"
check_lines "with presence (Standard): private, circuit, QUIC, other direct; no loopback" \
  "$work/b1.out" "candidate presence" "$a_lan" "$a_circuit" "$a_quic" "$a_tcp"
check "A's listener on 0.0.0.0 takes a TCP connection from namespace 2" "$work/b1.out" \
  "reached $a_ip:$a_port"
if [ -n "$b_id" ] && [ "$b_ids" = 1 ] && [ "$(grep -c '^ok id$' "$work/b1.out")" = 2 ]; then
  echo "PASS: B stopped and started in the same process keeps its peer id $b_id"
else
  echo "FAIL: B's peer id across the restart in one process"
  failures=$((failures + 1))
fi
check "B's node stops within 5 s" "$work/b1.out" "ok stop"

echo "incoming 2000" >&3
if [ "$dial_checks" = 1 ]; then
  check "B dials A's candidates in order until the TEST-NET route connects" "$work/b1.out" \
    "dialled $a_tcp"
  check_match "B's swarm reports the connection to A" "$work/b1.out" \
    "^connection $a_id dialer /ip4/$a_ip/tcp/$a_port"
  check "B's route tracker classifies the connection" "$work/b1.out" \
    "route $a_id direct_tcp internet direct"
  check_match "B's node reports the route change of A" "$work/b1.out" \
    "^event chat-transport-changed .*$a_id"
  echo "connection $b_id 2000" >&3
  echo "route $b_id 2000" >&3
fi
echo "quit" >&3
exec 3>&-
wait "$a_pid"
a_status=$?
a_pid=""
sed 's/^/[A] /' "$work/a.out"
check_match "A's swarm saw the inbound connection from $b_ip" "$work/a.out" \
  "^incoming /ip4/$b_ip/tcp/"
if [ "$dial_checks" = 1 ]; then
  check_match "A's swarm reports the connection from B" "$work/a.out" \
    "^connection $b_id listener /ip4/$b_ip/tcp/"
  check "A's route tracker classifies B's connection" "$work/a.out" \
    "route $b_id direct_tcp internet direct"
fi

# ---- node B again, in a new process ----
{
  echo "id"
  echo "candidates $a_id presence"
  echo "quit"
} | ip netns exec "$ns_b" "$driver" --profile "$work/b" >"$work/b2.out" \
  2> >(sed 's/^/[B log] /' >&2)
b2_status=$?
sed 's/^/[B again] /' "$work/b2.out"
check "B started again in a new process keeps its peer id" "$work/b2.out" "peer-id $b_id"
if [ "$dial_checks" = 1 ]; then
  first=$(sed -n 's/^candidate presence //p' "$work/b2.out" | head -n1)
  if [ "$first" = "$a_tcp" ]; then
    echo "PASS: after the restart the route that succeeded is B's first candidate"
  else
    echo "FAIL: after the restart B's first candidate is '$first', not $a_tcp"
    failures=$((failures + 1))
  fi
fi

for s in "$b1_status" "$a_status" "$b2_status"; do
  if [ "$s" != 0 ]; then
    echo "FAIL: a driver reported a failed command (exit codes B $b1_status, A $a_status," \
      "B again $b2_status)"
    failures=$((failures + 1))
    break
  fi
done
echo "$failures check(s) failed"
[ "$failures" = 0 ]
