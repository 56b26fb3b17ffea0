#!/bin/bash
# Two real nodes on one private LAN (the namespace bench's --lan bridge, 10.213.0.0/24), run as
# program 1 of tests/netns/netns_bench.sh whose program 2 is `true`: node A runs in namespace 1
# (LAN 10.213.0.11), node B in namespace 2 (10.213.0.12), started with `ip netns exec`. Both are
# node_driver processes over real profile folders; each case is one CTest test.
#
#   lan_nodes.sh CASE NODE_DRIVER
#
# mdns       both nodes run local discovery and know each other as contacts: each one discovers
#            the other's addresses, keeps them as the peer's known addresses, and stores them as
#            the peer's routes with source "mdns"; they do not dial on discovery.
# backoff    B asks A for a chat restore on A's stored LAN route while nothing listens there:
#            the dial fails, the route's failure is counted and its cool-down starts in B's store,
#            and the parked request is answered PeerNotReachable.
# on-demand  the same request while A runs: B dials A's route, the connection comes up, the
#            parked request goes out and reaches A, and B's asker gets an answer or a refusal
#            other than PeerNotReachable within its limit; B's store counts the route's success.
set -u

case_name="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
a_ip=10.213.0.11
work=$(mktemp -d /tmp/halvo-lan-nodes.XXXXXX)
a_pid=""
b_pid=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null
  [ -n "$a_pid" ] && kill "$a_pid" 2>/dev/null
  [ -n "$b_pid" ] && kill "$b_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"

# run_b OUT [DRIVER OPTIONS...] < commands: node B in namespace 2; its output into OUT.
run_b() {
  local out="$1"
  shift
  ip netns exec "$ns_b" "$driver" --profile "$work/b" "$@" >"$out" 2> >(sed 's/^/[B log] /' >&2)
  local status=$?
  sed "s/^/[B $(basename "$out" .out)] /" "$out"
  return $status
}
# start_a [DRIVER OPTIONS...]: node A in this namespace, commands through fd 3, output in a.out.
start_a() {
  mkfifo "$work/a.in"
  "$driver" --profile "$work/a" "$@" <"$work/a.in" >"$work/a.out" \
    2> >(sed 's/^/[A log] /' >&2) &
  a_pid=$!
  exec 3>"$work/a.in"
}
# finish_a: quits A and waits for it; its exit code.
finish_a() {
  echo "quit" >&3
  exec 3>&-
  wait "$a_pid"
  local status=$?
  a_pid=""
  sed 's/^/[A] /' "$work/a.out"
  return $status
}
check_status() {  # check_status WHAT CODE
  if [ "$2" = 0 ]; then
    echo "PASS: $1 answered every command"
  else
    echo "FAIL: $1 reported a failed command (exit code $2)"
    failures=$((failures + 1))
  fi
}
# a_lan_route: A's id and LAN TCP route from a.out into $a_id and $a_lan.
a_lan_route() {
  a_id=$(sed -n 's/^peer-id //p' "$work/a.out" | head -n1)
  a_lan=$(sed -n "s|^listen \(/ip4/$a_ip/tcp/[0-9]*/p2p/.*\)|\1|p" "$work/a.out" | head -n1)
  if [ -z "$a_id" ] || [ -z "$a_lan" ]; then
    echo "FAIL: node A offers no LAN listen address"
    cat "$work/a.out"
    exit 1
  fi
}

case "$case_name" in
mdns)
  # The identities first, and B's contact of A, so that B stores what it discovers at once.
  start_a
  echo "id" >&3
  finish_a
  a_id=$(sed -n 's/^peer-id //p' "$work/a.out")
  printf 'id\nadd-contact %s\nquit\n' "$a_id" | run_b "$work/b1.out"
  check_status "B's first run" $?
  b_id=$(sed -n 's/^peer-id //p' "$work/b1.out")
  rm -f "$work/a.in"

  start_a --mdns 1000
  printf 'id\nadd-contact %s\nlisten\n' "$b_id" >&3
  wait_for "$work/a.out" '^\(ok\|error\) listen' 15 || { echo "FAIL: A has no listen address"; exit 1; }
  a_lan_route
  a_port=$(echo "$a_lan" | cut -d/ -f5)
  # B runs beside A until both have seen each other, its commands through fd 4.
  mkfifo "$work/b.in"
  ip netns exec "$ns_b" "$driver" --profile "$work/b" --mdns 1000 <"$work/b.in" \
    >"$work/b2.out" 2> >(sed 's/^/[B log] /' >&2) &
  b_pid=$!
  exec 4>"$work/b.in"
  printf 'listen\nmdns /ip4/10.213.0.11/tcp/%s/p2p/%s /ip4/192.0.2.11/tcp/%s/p2p/%s\n' \
    "$a_port" "$a_id" "$a_port" "$a_id" >&4
  printf 'stored-routes %s\nconnection %s 1000\n' "$a_id" "$a_id" >&4
  wait_for "$work/b2.out" '^\(ok\|error\) listen' 15
  b_port=$(sed -n "s|^listen /ip4/10.213.0.12/tcp/\([0-9]*\)/.*|\1|p" "$work/b2.out" | head -n1)
  printf 'mdns /ip4/10.213.0.12/tcp/%s/p2p/%s /ip4/192.0.2.12/tcp/%s/p2p/%s\n' \
    "$b_port" "$b_id" "$b_port" "$b_id" >&3
  printf 'stored-routes %s\n' "$b_id" >&3
  wait_for "$work/a.out" '^\(ok\|error\) stored-routes' 20
  wait_for "$work/b2.out" '^\(ok\|error\) connection' 20
  echo "quit" >&4
  exec 4>&-
  wait "$b_pid"
  b_pid=""
  sed 's/^/[B] /' "$work/b2.out"
  finish_a
  a_status=$?

  for side in "B:$work/b2.out:$a_id:$a_port:.11" "A:$work/a.out:$b_id:$b_port:.12"; do
    IFS=: read -r who out peer port host <<<"$side"
    lan="/ip4/10.213.0$host/tcp/$port/p2p/$peer"
    pub="/ip4/192.0.2$host/tcp/$port/p2p/$peer"
    # The nodes announce their QUIC addresses as well, which are discovered, known and stored
    # beside these; the TCP ones are checked.
    grep -v '/quic-v1/' "$out" >"$out.tcp"
    check_lines "$who discovers the other node's LAN and TEST-NET TCP addresses by mDNS" \
      "$out.tcp" "discovered" "$lan" "$pub"
    check_lines "$who's node state keeps them as the peer's known addresses" "$out.tcp" "known" \
      "$lan" "$pub"
    check_lines "$who's store holds them as the peer's routes from \"mdns\", untried" "$out.tcp" \
      "stored-route" "$lan mdns 0 0 unblocked" "$pub mdns 0 0 unblocked"
  done
  check "B does not dial on discovery" "$work/b2.out" \
    "error connection no connection to the peer"
  check_status "A" "$a_status"
  ;;
backoff)
  start_a
  printf 'id\nlisten\n' >&3
  wait_for "$work/a.out" '^\(ok\|error\) listen' 15
  finish_a
  check_status "A" $?
  a_lan_route
  # A has ended: nothing listens on its route, and the namespace answers with a reset.
  printf 'add-contact %s %s\nstored-routes %s\nchat-restore %s 20000\nstored-routes %s\nquit\n' \
    "$a_id" "$a_lan" "$a_id" "$a_id" "$a_id" | run_b "$work/b.out"
  check_status "B" $?
  check_lines "B's store: the route untried before, then one failure and its cool-down" \
    "$work/b.out" "stored-route" "$a_lan invite 0 0 unblocked" "$a_lan invite 0 1 blocked"
  check_match "B's swarm reports the failed dial" "$work/b.out" "^notice outgoing-error "
  check_match "the parked request is answered PeerNotReachable" "$work/b.out" \
    "^refused PeerNotReachable"
  ;;
on-demand)
  start_a
  printf 'id\nlisten\n' >&3
  wait_for "$work/a.out" '^\(ok\|error\) listen' 15
  a_lan_route
  a_port=$(echo "$a_lan" | cut -d/ -f5)
  printf 'id\nadd-contact %s %s\nchat-restore %s 40000\nconnection %s 1000\nstored-routes %s\nquit\n' \
    "$a_id" "$a_lan" "$a_id" "$a_id" "$a_id" | run_b "$work/b.out"
  check_status "B" $?
  b_id=$(sed -n 's/^peer-id //p' "$work/b.out")
  echo "inbound-request chat_restore 5000" >&3
  finish_a
  check_status "A" $?
  check_match "B dialled A's route for the request and the connection came up" "$work/b.out" \
    "^connection $a_id dialer /ip4/$a_ip/tcp/$a_port"
  check "the parked request went out and reached A" "$work/a.out" \
    "inbound-request chat_restore $b_id 1 bytes"
  if grep -q '^answer \|^refused ' "$work/b.out" && ! grep -q '^refused PeerNotReachable' "$work/b.out"; then
    echo "PASS: B's asker is answered within its limit: $(grep '^answer \|^refused ' "$work/b.out")"
  else
    echo "FAIL: B's asker got no answer from the connected peer"
    failures=$((failures + 1))
  fi
  check "B's store counts the route's successful dial" "$work/b.out" \
    "stored-route $a_lan dial_success 1 0 unblocked"
  ;;
*)
  echo "lan_nodes: unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "$failures check(s) failed"
[ "$failures" = 0 ]
