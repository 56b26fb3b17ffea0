#!/bin/bash
# A private bridge passed on in an access bundle, run as program 1 of tests/netns/netns_bench.sh
# whose programs 2 and 3 are `true`: the helper H (the helper-node fixture: js-libp2p with its
# circuit relay v2 server) in namespace 1 (192.0.2.11), node A in namespace 2 (192.0.2.12)
# whose nftables drop every inbound connection, node B in namespace 3 (192.0.2.13). A and B are
# node_driver processes over real, unlocked profiles, started with `ip netns exec`.
#
#   bundle_bridge.sh HELPER_FIXTURE_DIR NODE_DRIVER
#
# Checked: A keeps H as one of its own private bridges and exports them as an access bundle;
# B, which has never heard of H, imports the bundle and stores H as a private bridge; both
# dial their bridges on a reconnect, A reserves a slot on H, and B's message to A goes through
# H and arrives.
set -u

fixture="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_a="${names[1]}"
ns_b="${names[2]}"
work_name=bundle-bridge
. "$(dirname "$0")/nodes.sh"

start_helper h - 5 192.0.2.11 -- --reservation-ttl 64000
behind_nat "$ns_a"
start_node a "$ns_a"
start_node b "$ns_b"

helpers_up h
echo "PASS: the helper listens on $h_addr"
for node in a b; do node_up "$node"; done
a_id=$(first a peer-id)
a_key=$(first a account)

# ---- the bundle: A's own bridge, exported, imported by B ----
expect "A keeps H as a private bridge" a add-bridge "$h_addr"
expect "A exports its private bridges" a export-bundle "$work/bundle.json"
check "the bundle holds one bridge" "$work/a.out" "exported 1"
check_match "the bundle names H" "$work/bundle.json" "^ *\"$h_addr\"$"
expect "B imports A's bundle" b import-bundle "$work/bundle.json"
check "B accepted the bridge" "$work/b.out" "imported 1 0"

# ---- both reach the network through the bridge ----
expect "A's reconnect is posted" a reconnect
expect "A listens on a circuit through H" a circuits "$h_id" present 30000
expect "B's reconnect is posted" b reconnect
expect "B connects to H, known only from the bundle" b connection "$h_id" 20000

# ---- B's message goes to A through the bridge ----
expect "B holds A as a contact with the circuit route through H" b add-account "$a_id" \
  "$a_key" "$h_addr/p2p-circuit/p2p/$a_id"
expect "B queues a message for A" b queue "$a_id" through the bridge
msg=$(sed -n 's/^queued //p' "$work/b.out" | tail -n1)
expect "B's message is delivered" b outbox-wait "$msg" delivered 30000
expect "A raised inbox-changed" a event inbox-changed 10000
check_match "B reached A over a relayed connection" "$work/b.out" \
  "^notice tracker $a_id relay internet relayed$"

ask a quit
ask b quit
verdict a b
