#!/bin/bash
# A WebRTC data session opened through a helper node's signal mailbox while its peer is down,
# run as program 1 of tests/netns/netns_bench.sh whose programs 2 and 3 are `true`: the helper H
# (the helper-node fixture with its mailbox) and a STUN server in namespace 1 (192.0.2.11), node
# A in namespace 2 (192.0.2.12), node B in namespace 3 (192.0.2.13). A and B are node_driver
# processes over real, unlocked profiles that hold each other as verified contacts and H as a
# bootstrap node (its TCP address and the HTTPS mailbox endpoint its record names).
#
#   webrtc_mailbox_offer.sh HELPER_FIXTURE_DIR NODE_DRIVER
#
# Checked: with B stopped, A's message for B opens a data session: A first asks H (stored as a
# TURN helper) for TURN credentials, which H grants after checking the request's signature with
# its own code, then deposits its offer at H (it cannot reach B) and the message waits behind the
# session; B starts, connects to H, drains the offer, collects its own TURN credentials from H and
# answers; the answer reaches A, the channel opens, A's waiting message crosses it and B stores
# it.
set -u

fixture="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_a="${names[1]}"
ns_b="${names[2]}"
work_name=webrtc-mailbox-offer
. "$(dirname "$0")/nodes.sh"

ip netns exec "${names[0]}" turnserver -n --stun-only --listening-ip=192.0.2.11 \
  --listening-port=3478 --no-cli --no-tls --no-dtls --log-file=stdout >"$work/stun.log" 2>&1 &
pids+=($!)
start_helper h - 5 192.0.2.11 "HALVO_HELPER_TURN_URLS=turn:192.0.2.11:3478?transport=udp"
start_node a "$ns_a"
start_node b "$ns_b"

helpers_up h
h_https="/ip4/192.0.2.11/tcp/4443/wss/p2p/$h_id"
for node in a b; do node_up "$node" stun stun:192.0.2.11:3478; done
pair_identities 192.0.2.12 192.0.2.13

for node in a b; do
  expect "$node stores H as a bootstrap node" "$node" add-bootstrap "$h_addr"
  expect "$node stores H's HTTPS mailbox endpoint" "$node" add-bootstrap "$h_https"
  expect "$node knows H as a TURN helper" "$node" set-turn "$h_id" "$h_addr" \
    "turn:192.0.2.11:3478?transport=udp"
done
expect "A holds B as a contact" a add-account "$b_id" "$b_key" "$b_route"
expect "B holds A as a contact" b add-account "$a_id" "$a_key" "$a_route"
expect "B stops" b stop
expect "A's reconnect is posted" a reconnect
expect "A connects to H" a connection "$h_id" 20000

# The send waits behind the session until its channel opens (or the node gives up).
printf '%s\n' "webrtc-send $b_id waited-for-the-channel 150000" >&3
expect_line "H granted A's signed TURN credentials request" "$work/h.out" "^TURN GRANTED $a_key" 30
expect_line "A took the credentials for its session" "$work/a.log" \
  "webrtc TURN credentials accepted for data-channel session" 10
expect_line "A deposited its offer for B at H" "$work/h.out" "^MAILBOX PUT signal $b_id " 30
sleep 3
if grep -q '^webrtc ' "$work/a.out"; then
  echo "FAIL: A's message was answered before B came up: $(grep '^webrtc ' "$work/a.out")"
  failures=$((failures + 1))
else
  echo "PASS: A's message waits behind the session"
fi

printf 'start\nreconnect\n' >&4
expect "B connects to H" b connection "$h_id" 20000
expect_line "B drained the offer from H" "$work/h.out" "^MAILBOX GET $b_id [1-9]" 60
expect_line "H granted B's signed TURN credentials request" "$work/h.out" "^TURN GRANTED $b_key" 30
expect_line "A's message crossed the opened channel and B answered it" "$work/a.out" \
  "^webrtc sent received" 120
expect "B raised inbox-changed" b event inbox-changed 30000
ask b message-count inbound
check_match "B holds the message once" "$work/b.out" "^message-count 1 1$"
if grep -q '^\(MAILBOX\|TURN\) REFUSED' "$work/h.out"; then
  echo "FAIL: H refused a request: $(grep '^\(MAILBOX\|TURN\) REFUSED' "$work/h.out" | head -n1)"
  failures=$((failures + 1))
fi

ask a quit
ask b quit
echo stop >&5
verdict a b h
