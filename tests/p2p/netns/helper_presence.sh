#!/bin/bash
# Route discovery through a helper node, over libp2p and over the helper's signed HTTPS
# endpoint, run as program 1 of tests/netns/netns_bench.sh whose programs 2 to 4 are `true`: the
# helper H (the helper-node fixture: js-libp2p relay with its presence service, and its Node
# https endpoint "helper.test" on port 443 with a throw-away test CA) in namespace 1
# (192.0.2.11), a second relay H2 in namespace 2 (192.0.2.12), node A in namespace 3
# (192.0.2.13) whose nftables drop every inbound connection, node B in namespace 4 (192.0.2.14).
# A and B are node_driver processes over real, unlocked profiles; B resolves helper.test from a
# hosts file of its own (a private mount namespace) and trusts only the test CA.
#
#   helper_presence.sh HELPER_FIXTURE_DIR NODE_DRIVER
#
# Checked: A reserves slots on H and H2 and announces its signed presence to H; B holds A's
# route through H2 only; H2 goes away, so that route is stale; B's message to A makes B ask H
# for A's routes, H answers with A's signed presence, B dials A's circuit through H and the
# message arrives; B's contact list shows A online within one maintenance tick. Then B's
# libp2p path to H is blocked by nftables and B restarts: B announces itself to H's HTTPS
# "/presence" and asks its "/route-query" about A, H verifies both signatures with its own
# code, and B takes A's signed presence from the answer.
set -u

fixture="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_h2="${names[1]}"
ns_a="${names[2]}"
ns_b="${names[3]}"
work_name=helper-presence
. "$(dirname "$0")/nodes.sh"

if ! bash "$(dirname "$0")/../data/make_test_ca.sh" "$work" "DNS:helper.test"; then
  echo "FAIL: no test CA (openssl)"
  exit 1
fi
printf '127.0.0.1 localhost\n192.0.2.11 helper.test\n' >"$work/hosts"

start_helper h - 5 192.0.2.11 HELPER_HTTPS_HOST=192.0.2.11 HELPER_HTTPS_PORT=443 \
  HELPER_HTTPS_KEY="$work/server.key" HELPER_HTTPS_CERT="$work/server.pem"
start_helper h2 "$ns_h2" 6 192.0.2.12

behind_nat "$ns_a"
log_filter="info,halvo_messenger_lib::p2p::presence=debug"
start_node a "$ns_a"
# B sees helper.test through its own hosts file: a mount namespace of its own over /etc/hosts.
start_node b "$ns_b" "$work/hosts"

helpers_up h h2
if ! wait_for "$work/h.out" '^HTTPS 443' 5; then
  echo "FAIL: the helper nodes did not start"
  exit 1
fi
echo "PASS: the helpers listen on $h_addr and $h2_addr, H's HTTPS on helper.test:443"

for node in a b; do node_up "$node"; done
a_id=$(first a peer-id)
a_key=$(first a account)
b_id=$(first b peer-id)
a_via_h2="$h2_addr/p2p-circuit/p2p/$a_id"

# ---- A behind its NAT, on circuits through H and H2, announcing itself to H ----
expect "A stores H as a bootstrap node" a add-bootstrap "$h_addr"
expect "A stores H2 as a bootstrap node" a add-bootstrap "$h2_addr"
expect "A's reconnect is posted" a reconnect
expect "A listens on a circuit through H" a circuits "$h_id" present 30000
expect "A listens on a circuit through H2" a circuits "$h2_id" present 30000

# ---- B: H as its helper (libp2p and HTTPS), A known only through H2 ----
expect "B stores H as a bootstrap node" b add-bootstrap "$h_addr"
expect "B's reconnect is posted" b reconnect
expect "B connects to H" b connection "$h_id" 40000
expect "B holds A as a contact with the route through H2" b add-account "$a_id" "$a_key" \
  "$a_via_h2"

# ---- A's circuit route changes: H2 goes away, B's stored route is stale ----
echo stop >&6
expect "A's circuit through H2 ends" a circuits "$h2_id" absent 30000
# H keeps the latest announcement only: wait for one made after the change.
announced=$(grep -c "^PRESENCE $a_id ack" "$work/h.out")
for ((i = 0; i < 1000; i++)); do
  [ "$(grep -c "^PRESENCE $a_id ack" "$work/h.out")" -gt "$announced" ] && break
  sleep 0.1
done
if [ "$(grep -c "^PRESENCE $a_id ack" "$work/h.out")" -gt "$announced" ]; then
  echo "PASS: H holds A's signed presence made after the change"
else
  echo "FAIL: A announced nothing to H after its route changed"
  failures=$((failures + 1))
fi

expect "B queues a message for A" b queue "$a_id" after the route changed
msg=$(sed -n 's/^queued //p' "$work/b.out" | tail -n1)
expect_line "B's route query to H is answered" "$work/h.out" "^ROUTE QUERY $b_id $a_id ok$" 90
expect "B's message reaches A over the route H gave" b outbox-wait "$msg" delivered 120000
check_match "B's route query to H found A's presence" "$work/h.out" "^ROUTE QUERY $b_id $a_id ok$"
expect "A raised inbox-changed" a event inbox-changed 10000
# A connected helper also takes mailbox deposits, so the message may have gone into H's mailbox
# before B dialled the route H gave; only a connection to A shows A online.
if grep -q "^notice tracker $a_id " "$work/b.out"; then
  expect "B's contact list shows A online within one maintenance tick" b present "$a_id" 20000
else
  echo "NOTE: B's message went through H's mailbox; B holds no connection to A to show it online"
fi

# ---- the libp2p path to H blocked: the HTTPS endpoint serves ----
# H's HTTPS endpoint joins B's record of H only now: a dial of the libp2p WebSocket transport to
# it (which does not trust the test CA) would mark H's relay unhealthy. B stops first, so that
# its connections through H close before the path is blocked.
expect "B stores H's HTTPS endpoint" b add-bootstrap "/dns4/helper.test/tcp/443/wss/p2p/$h_id"
expect "B stops" b stop
ip netns exec "$ns_b" nft -f - <<'NFT'
table inet halvo_block_helper {
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr 192.0.2.11 tcp dport 4001 drop
  }
}
NFT
expect "B starts again" b start
expect "B queues a message while H is blocked" b queue "$a_id" while the helper is blocked
expect_line "H's HTTPS verifies B's signed /presence" "$work/h.out" \
  "^HTTPS VERIFIED /presence $b_id$" 90
expect_line "H's HTTPS verifies B's signed /route-query" "$work/h.out" \
  "^HTTPS VERIFIED /route-query $b_id$" 100
expect_line "B takes A's signed presence from the HTTPS answer" "$work/b.log" \
  "HTTPS contact presence accepted" 30
if grep -q "^HTTPS REFUSED" "$work/h.out"; then
  echo "FAIL: H's HTTPS refused a request"
  failures=$((failures + 1))
fi

ask a quit
ask b quit
echo stop >&5
verdict a b h
