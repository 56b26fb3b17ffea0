#!/bin/bash
# Two real nodes that meet over QUIC only, run as program 1 of the namespace bench
# (tests/netns/netns_bench.sh) with the private LAN (--lan), whose program 2 is `true`: node A
# runs here in namespace 1 (10.213.0.11), node B in namespace 2 (10.213.0.12), both
# message_driver processes over real profile folders. TCP between the two addresses is dropped
# in namespace 2 (nftables), so only UDP crosses.
#
#   quic_nodes.sh MESSAGE_DRIVER
#
# Checked: each node offers a /udp/…/quic-v1 listen address beside its TCP one; A, knowing B's
# TCP and QUIC routes, sends B a direct message; B answers "received" and stores it as inbound;
# B's read receipt then turns A's message "read" (B dials A back, again over QUIC).
set -u
driver="$1"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
a_ip=10.213.0.11
b_ip=10.213.0.12
work_name=quic-nodes
. "$(dirname "$0")/nodes.sh"

ip netns exec "$ns_b" nft -f - <<NFT
table inet halvo_quic_only {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr $a_ip tcp dport 1-65535 drop
  }
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr $a_ip tcp dport 1-65535 drop
  }
}
NFT

start_driver a 3
start_driver b 4 ip netns exec "$ns_b"
driver_ids "a 3" "b 4"
driver_keys
# The TCP and QUIC listeners report their addresses one after the other: ask until both show.
for ((i = 0; i < 10; i++)); do
  ask_within a 3 "listen 10000" 15
  ask_within b 4 "listen 10000" 15
  a_quic=$(address_of a $a_ip udp)
  b_quic=$(address_of b $b_ip udp)
  [ -n "$a_quic" ] && [ -n "$b_quic" ] && break
  sleep 0.5
done
a_tcp=$(address_of a $a_ip tcp)
b_tcp=$(address_of b $b_ip tcp)
if [ -z "$a_quic" ] || [ -z "$b_quic" ] || [ -z "$a_tcp" ] || [ -z "$b_tcp" ]; then
  echo "FAIL: listen addresses missing (A '$a_tcp' '$a_quic', B '$b_tcp' '$b_quic')"
  for n in a b; do sed "s/^/[$n] /" "$work/$n.out"; done
  exit 1
fi
case "$a_quic $b_quic" in
*/quic-v1/p2p/*" "*/quic-v1/p2p/*) echo "PASS: both nodes offer QUIC listen addresses ($b_quic)" ;;
*)
  echo "FAIL: not QUIC listen addresses: '$a_quic' '$b_quic'"
  failures=$((failures + 1))
  ;;
esac

ask_within a 3 "add-contact $b_id $b_key $b_tcp $b_quic" 10
ask_within b 4 "add-contact $a_id $a_key $a_tcp $a_quic" 10
ask_within a 3 "send $b_id $b_key chat-ab hello over QUIC" 60
m1=$(last a message-id)
check "B answers A's direct message \"received\" with TCP dropped" "$work/a.out" \
  "response received -"
ask_within b 4 "stored $m1 10000" 12
check "B stores the message as inbound, delivered" "$work/b.out" "stored $m1 inbound delivered"
ask_within b 4 "read-receipt $a_id $m1" 5
ask_within a 3 "status $m1 read 30000" 32
check "B's read receipt turns A's message read" "$work/a.out" "status $m1 read"

quit_drivers "a 3" "b 4"
for n in a b; do sed "s/^/[$n] /" "$work/$n.out"; done
echo "$failures check(s) failed"
[ "$failures" = 0 ]
