#!/bin/bash
# A node behind a NAT made reachable through helper nodes, run as program 1 of
# tests/netns/netns_bench.sh whose programs 2 to 4 are `true`: the helper H (the helper-node
# fixture: js-libp2p with its circuit relay v2 server, slots lasting 64 s) in namespace 1
# (192.0.2.11), a second helper H2 in namespace 2 (192.0.2.12), node A in namespace 3
# (192.0.2.13) whose nftables drop every inbound connection, node B in namespace 4 (192.0.2.14).
# A and B are node_driver processes over real, unlocked profiles, started with `ip netns exec`.
#
#   helper_relay.sh HELPER_FIXTURE_DIR NODE_DRIVER [bench]
#
# Checked: A, given H and H2 as bootstrap nodes through the store, dials them on its reconnect,
# reserves a slot on each by itself and listens on the circuit addresses; B cannot reach A
# directly; B, holding A's circuit route through H as an invite would give it, delivers a
# message to A over a relayed connection; H renews A's slot; when H goes away A's circuit
# through H ends while the one through H2 stays, and a message over H2's route reaches A.
# With "bench" nothing is checked; the run measures instead: the time from A's node start (its
# bootstrap row stored, its reconnect posted at once in place of the first 30 s tick) to its
# circuit listen address through H, and messages queued one at a time until each reaches A's
# store, first from B over A's own address (A's inbound drop not yet in place), then, with the
# drop in place, from a second node B2 in B's namespace over A's circuit route through H:
#   bench helper-relay start_to_reservation_ms=<ms>
#   bench single n=<N> p50_ms= p95_ms= lost=   (direct, then relayed; node_driver bench-single)
#   bench helper-relay relayed_over_direct_p50=<ratio of the two p50 times>
set -u

fixture="$1"
driver="$2"
mode="${3:-check}"
read -r -a names <<<"$NETNS_NAMES"
ns_h2="${names[1]}"
ns_a="${names[2]}"
ns_b="${names[3]}"
work_name=helper-relay
. "$(dirname "$0")/nodes.sh"

now_ms() { date +%s%3N; }
node_fd[b2]=7


start_helper h - 5 192.0.2.11 -- --reservation-ttl 64000
start_helper h2 "$ns_h2" 6 192.0.2.12 -- --reservation-ttl 64000
[ "$mode" = bench ] || behind_nat "$ns_a"
start_node a "$ns_a"
start_node b "$ns_b"

helpers_up h h2
echo "PASS: the helpers listen on $h_addr and $h2_addr"

for node in a b; do node_up "$node"; done
a_id=$(first a peer-id)
a_key=$(first a account)
a_direct=$(sed -n 's|^listen \(/ip4/192.0.2.13/tcp/[0-9]*\)/p2p/.*|\1|p' "$work/a.out" | head -n1)

if [ "$mode" = bench ]; then
  ask a add-bootstrap "$h_addr" && ask a stop || { echo "FAIL: A did not store H"; exit 1; }
  start_ms=$(now_ms)
  printf 'start\nreconnect\n' >&3
  ask a circuits "$h_id" present 30000 || { echo "FAIL: A reserved no slot on H"; exit 1; }
  echo "bench helper-relay start_to_reservation_ms=$(($(now_ms) - start_ms))"
  ask a listen 10000
  a_direct=$(sed -n 's|^listen \(/ip4/192.0.2.13/tcp/[0-9]*\)/p2p/.*|\1|p' "$work/a.out" | tail -n1)
  count="${BENCH_MESSAGES:-30}"
  ask b add-bootstrap "$h_addr" && ask b reconnect && ask b connection "$h_id" 20000 &&
    ask b add-account "$a_id" "$a_key" "$a_direct/p2p/$a_id" ||
    { echo "FAIL: B did not take its uplink and A's direct route"; exit 1; }
  echo "bench helper-relay route=direct"
  ask b bench-single "$a_id" "$count" "$work/a"
  grep '^bench single' "$work/b.out" | tail -n1
  behind_nat "$ns_a"
  start_node b2 "$ns_b"
  ask b2 id && ask b2 listen 10000 && ask b2 add-bootstrap "$h_addr" && ask b2 reconnect &&
    ask b2 connection "$h_id" 20000 &&
    ask b2 add-account "$a_id" "$a_key" "$h_addr/p2p-circuit/p2p/$a_id" ||
    { echo "FAIL: B2 did not take its uplink and A's circuit route"; exit 1; }
  echo "bench helper-relay route=relayed"
  ask b2 bench-single "$a_id" "$count" "$work/a"
  grep '^bench single' "$work/b2.out" | tail -n1
  direct_p50=$(grep '^bench single' "$work/b.out" | tail -n1 | sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p')
  relay_p50=$(grep '^bench single' "$work/b2.out" | tail -n1 | sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p')
  echo "bench helper-relay relayed_over_direct_p50=$(awk -v r="$relay_p50" -v d="$direct_p50" \
    'BEGIN { if (d > 0) printf "%.2f", r / d; else print "-" }')"
  ask b route "$a_id" 5000
  ask b2 route "$a_id" 5000
  echo "bench helper-relay B $(grep "^route $a_id" "$work/b.out" | tail -n1)"
  echo "bench helper-relay B2 $(grep "^route $a_id" "$work/b2.out" | tail -n1)"
  ask a quit; ask b quit; ask b2 quit
  echo stop >&6
  exit 0
fi

# ---- A: bootstrap nodes from the store, dialled on the reconnect, slots reserved unasked ----
start_ms=$(now_ms)
expect "A stores H as a bootstrap node" a add-bootstrap "$h_addr"
expect "A stores H2 as a bootstrap node" a add-bootstrap "$h2_addr"
expect "A's reconnect is posted" a reconnect
expect "A listens on a circuit through H" a circuits "$h_id" present 30000
reserved_ms=$(( $(now_ms) - start_ms ))
expect "A listens on a circuit through H2" a circuits "$h2_id" present 30000
ask a relay-reservations
check "A's store holds H's slot as active" "$work/a.out" "relay-reservation $h_id active"
check "A's store holds H2's slot as active" "$work/a.out" "relay-reservation $h2_id active"
a_via_h="$h_addr/p2p-circuit/p2p/$a_id"
a_via_h2="$h2_addr/p2p-circuit/p2p/$a_id"
check "A's circuit listen address through H" "$work/a.out" "circuit $h_addr/p2p-circuit"

# ---- B: its own uplink, then A's circuit route through H ----
expect "B stores H as a bootstrap node" b add-bootstrap "$h_addr"
expect "B stores H2 as a bootstrap node" b add-bootstrap "$h2_addr"
expect "B's reconnect is posted" b reconnect
expect "B connects to H" b connection "$h_id" 20000
a_port=${a_direct##*/tcp/}
if ip netns exec "$ns_b" timeout 3 bash -c "exec 7<>/dev/tcp/192.0.2.13/$a_port" 2>/dev/null; then
  echo "FAIL: B reached A's own address past the NAT"
  failures=$((failures + 1))
else
  echo "PASS: B cannot reach A's own address"
fi
expect "B holds A as a contact with the circuit route through H" b add-account "$a_id" \
  "$a_key" "$a_via_h"
sent_ms=$(now_ms)
expect "B queues a message for A" b queue "$a_id" through the relay
msg=$(sed -n 's/^queued //p' "$work/b.out" | tail -n1)
expect "B's message is delivered" b outbox-wait "$msg" delivered 30000
relay_delivery_ms=$(( $(now_ms) - sent_ms ))
expect "A raised inbox-changed" a event inbox-changed 10000
expect "B's connection to A" b route "$a_id" 5000
# The hole punch over the circuit may already have upgraded the link to a direct one, so the
# route may say direct by now; the tracker's note of the relayed connection shows how B first
# reached A.
check_match "B reached A over a relayed connection" "$work/b.out" \
  "^notice tracker $a_id relay internet relayed$"

# ---- renewal ----
expect "H renews A's slot before it runs out" a renewed "$h_id" 30000

# ---- H goes away: A keeps H2, and a newer invite's route over H2 delivers ----
echo stop >&5
expect "A's circuit through H ends" a circuits "$h_id" absent 30000
expect "A still listens through H2" a circuits "$h2_id" present 5000
expect "B takes A's newer route through H2" b set-routes "$a_id" "$a_via_h2"
expect "B queues a second message" b queue "$a_id" through the second relay
msg2=$(sed -n 's/^queued //p' "$work/b.out" | tail -n1)
expect "the second message is delivered through H2" b outbox-wait "$msg2" delivered 60000
ask a message-count inbound
check_match "A holds both messages" "$work/a.out" "^message-count 2 2$"


ask a quit
ask b quit
echo stop >&6
verdict a b
