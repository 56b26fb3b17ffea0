#!/bin/bash
# A partition in the middle of a stream, on the namespace bench (tests/netns/netns_bench.sh) as
# its program 1, whose program 2 is `true`: partition_peer listens here in namespace 1
# (192.0.2.11), a second one dials it from namespace 2 (192.0.2.12, started with
# `ip netns exec`) and keeps writing one stream. Once bytes flow both ways, nftables in
# namespace 1 drops every packet to and from 192.0.2.12.
#
#   partition.sh PARTITION_PEER [ping | user-timeout]
#
# ping (the default): on both sides the stream ends with an error and the connection closes by
# the failed-ping rule. The bound: the rule closes a connection after 3 failed pings in a row;
# with the test's 1 s interval and 1 s time-out that is about 3 x (1 s + 1 s) = 6 s after the
# cut. The check allows three times that (18 s) for scheduling, and well below the 30 s
# write-stall time-out and the 120 s TCP user time-out, so it is the ping rule that acted.
#
# user-timeout: no ping, and a TCP user time-out of 2 s in place of 120 s. The writer's data
# stays unacknowledged, so its kernel ends the connection: its stream ends with an error and
# the connection closes with the socket's time-out, checked against 10 s (the kernel checks at
# its retransmissions, which back off), below the 30 s write-stall time-out. The reader has
# nothing in flight, so the user time-out does not apply to it (keep-alive finds it later), and
# it is not checked. Needs nft.
set -u
peer="$1"
mode="${2:-ping}"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
a_ip=192.0.2.11
b_ip=192.0.2.12
interval_ms=1000
timeout_ms=1000
bound_s=18
options=(--ping-interval-ms $interval_ms --ping-timeout-ms $timeout_ms)
sides=(A B)
reason='ping failed 3 times in a row'
if [ "$mode" = user-timeout ]; then
  bound_s=10
  options=(--ping off --tcp-user-timeout-ms 2000)
  sides=(B)
  reason='timed out'
fi

command -v nft >/dev/null || { echo "FAIL: nft is missing (scripts/install-deps installs nftables)"; exit 1; }
work=$(mktemp -d /tmp/halvo-partition.XXXXXX)
a_pid=""
b_pid=""
cleanup() {
  [ -n "$b_pid" ] && kill "$b_pid" 2>/dev/null
  [ -n "$a_pid" ] && kill "$a_pid" 2>/dev/null
  wait 2>/dev/null
  nft delete table inet halvo_partition 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../netns/checks.sh"

"$peer" --listen "/ip4/$a_ip/tcp/4001" "${options[@]}" \
  >"$work/a.out" 2> >(sed 's/^/[A log] /' >&2) &
a_pid=$!
if ! wait_for "$work/a.out" '^listening ' 10; then
  echo "FAIL: the listener did not start"
  exit 1
fi
target=$(sed -n 's/^listening //p' "$work/a.out" | head -n1)
ip netns exec "$ns_b" "$peer" --dial "$target" "${options[@]}" \
  >"$work/b.out" 2> >(sed 's/^/[B log] /' >&2) &
b_pid=$!
if ! wait_for "$work/a.out" '^streaming 2$' 15 || ! wait_for "$work/b.out" '^streaming 2$' 15; then
  echo "FAIL: the stream does not flow"
  sed 's/^/[A] /' "$work/a.out"
  sed 's/^/[B] /' "$work/b.out"
  exit 1
fi
echo "PASS: B streams to A across the namespaces"

nft add table inet halvo_partition
nft add chain inet halvo_partition in '{ type filter hook input priority 0; policy accept; }'
nft add chain inet halvo_partition out '{ type filter hook output priority 0; policy accept; }'
nft add rule inet halvo_partition in ip saddr $b_ip drop
nft add rule inet halvo_partition out ip daddr $b_ip drop
cut=$(date +%s.%N)
echo "partition at $cut"

ended() {  # ended FILE: the side's stream ended and its connection closed
  grep -q '^stream-ended ' "$1" && grep -q '^closed ' "$1"
}
a_at=""
b_at=""
for ((i = 0; i < (bound_s + 10) * 10; i++)); do
  [ -z "$a_at" ] && ended "$work/a.out" && a_at=$(date +%s.%N)
  [ -z "$b_at" ] && ended "$work/b.out" && b_at=$(date +%s.%N)
  [ -n "$b_at" ] && { [ -n "$a_at" ] || [ "${sides[0]}" = B ]; } && break
  sleep 0.1
done
sed 's/^/[A] /' "$work/a.out" | grep -v streaming
sed 's/^/[B] /' "$work/b.out" | grep -v streaming
for side in "${sides[@]}"; do
  file="$work/$(echo $side | tr AB ab).out"
  at=$a_at
  [ "$side" = B ] && at=$b_at
  if [ -z "$at" ]; then
    echo "FAIL: $side: the stream and the connection did not end within $((bound_s + 10)) s"
    failures=$((failures + 1))
    continue
  fi
  took=$(awk -v a="$at" -v c="$cut" 'BEGIN { printf "%.1f", a - c }')
  echo "figures $side: ended ${took} s after the partition (bound ${bound_s} s)"
  if awk -v t="$took" -v b="$bound_s" 'BEGIN { exit !(t <= b) }'; then
    echo "PASS: $side ends within the bound"
  else
    echo "FAIL: $side ended after ${took} s, past ${bound_s} s"
    failures=$((failures + 1))
  fi
  if grep -q '^stream-ended end$' "$file"; then
    echo "FAIL: $side's stream ended cleanly, not with an error"
    failures=$((failures + 1))
  else
    echo "PASS: $side's stream ends with an error"
  fi
  check_match "$side's connection closes for its reason ($mode)" "$file" "^closed .*$reason"
  if [ "$mode" = user-timeout ] && grep -q 'ping failed' "$file"; then
    echo "FAIL: $side: a ping acted, though ping is off"
    failures=$((failures + 1))
  fi
done
echo "$failures check(s) failed"
[ "$failures" = 0 ]
