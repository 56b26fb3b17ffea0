#!/bin/bash
# A WebRTC data session between two nodes that reach each other only through a TURN relay, run as
# program 1 of tests/netns/netns_bench.sh whose programs 2 and 3 are `true`: the helper H (the
# helper-node fixture with its mailbox) and coturn with long-term credentials in namespace 1
# (192.0.2.11), node A in namespace 2 (192.0.2.12), node B in namespace 3 (192.0.2.13). nftables
# in A's and B's namespaces drop every packet between the two (TCP is reset, so that dials fail
# at once), so their signals go through H's mailbox and their data only through coturn. A and B
# are node_driver processes over real, unlocked profiles that hold each other as verified
# contacts and H as a bootstrap node and TURN helper; H grants coturn's credentials.
#
#   webrtc_turn_relay.sh HELPER_FIXTURE_DIR NODE_DRIVER
#
# Checked: A's relay probe of H's TURN server (started by the accepted credentials) reports
# Relayed with an address coturn allocated; a message of A posted as SendWebRtcDirect opens a
# data session through coturn and is answered "received" over it; while only the channel
# connects them, A's delivery path to B (what get_chat_transport reports) is "web_rtc"; a
# message of A parked in 'mailbox_wait' 15 minutes ahead is sent over the channel as soon as it
# opens and B stores it; the nftables rules dropped direct packets between A and B.
set -u

fixture="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_a="${names[1]}"
ns_b="${names[2]}"
work_name=webrtc-turn-relay
log_filter="info,halvo_messenger_lib::p2p::node=debug"
. "$(dirname "$0")/nodes.sh"

split="$(dirname "$0")/turn_split.sh"
"$split" split "$ns_a" 192.0.2.13
"$split" split "$ns_b" 192.0.2.12
"$split" coturn "$work" 192.0.2.11 >"$work/turn.log" 2>&1 &
pids+=($!)
start_helper h - 5 192.0.2.11 "HALVO_HELPER_TURN_URLS=turn:192.0.2.11:3478?transport=udp" \
  HALVO_HELPER_TURN_USERNAME=halvo HALVO_HELPER_TURN_CREDENTIAL=relay-password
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
for node in a b; do
  expect "$node's reconnect is posted" "$node" reconnect
  expect "$node connects to H" "$node" connection "$h_id" 20000
done

expect "A parks a message for B" a park "$b_id" parked-for-fifteen-minutes
parked=$(last a parked)
expect "A answers its delivery path to B" a delivery-path "$b_id"
check "before any channel A has no delivery path to B" "$work/a.out" "delivery-path none"

expect "A's message over a new data session is answered" a webrtc-send "$b_id" \
  through-the-relay 45000
check_match "A's message crossed the channel and B answered it \"received\"" "$work/a.out" \
  "^webrtc sent received"
check_match "A's channel to B opened" "$work/a.log" "webrtc data-channel opened"
check_match "A's selected ICE pair has a relayed candidate" "$work/a.log" \
  'native webrtc ICE candidate pair selected .*candidate_pair="[^"]*relay'
check_match "B's selected ICE pair has a relayed candidate" "$work/b.log" \
  'native webrtc ICE candidate pair selected .*candidate_pair="[^"]*relay'
if grep 'candidate pair selected' "$work/a.log" "$work/b.log" | grep -q 'fe80\|192\.0\.2\.1[23]:[0-9]* <-> host udp 192\.0\.2\.1[23]'; then
  echo "FAIL: a selected ICE pair joins A and B directly"
  failures=$((failures + 1))
fi

expect "A answers its delivery path to B" a delivery-path "$b_id"
check "with only the channel between them A's delivery path to B is web_rtc" "$work/a.out" \
  "delivery-path web_rtc"

expect "A's parked message is delivered" a outbox-wait "$parked" delivered 20000
check_match "A's parked message went out over the channel" "$work/a.log" \
  "webrtc direct request dispatched.*$parked"
check_match "the opened channel strong-woke A's one parked row for B" "$work/a.log" \
  "strong-waking parked outbox rows over open WebRTC route peer=$b_id changed=1"
# At once means before the next 20 s maintenance tick could have woken it; 5 s leaves room for a
# loaded machine.
seconds_of() { date -d "$(grep -m1 "$1" "$work/a.log" | cut -d' ' -f1)" +%s.%N 2>/dev/null; }
opened_at=$(seconds_of "webrtc data-channel opened")
delivered_at=$(seconds_of "marking delivered message_id=$parked")
if [ -n "$opened_at" ] && [ -n "$delivered_at" ] &&
  awk -v o="$opened_at" -v d="$delivered_at" 'BEGIN { exit !(d >= o && d - o < 5) }'; then
  echo "PASS: the parked message was delivered right after the channel opened"
else
  echo "FAIL: the parked message was not delivered right after the channel opened" \
    "(opened $opened_at, delivered $delivered_at)"
  failures=$((failures + 1))
fi
expect "B answers its messages" b messages
check_match "B stores the parked message" "$work/b.out" "^message $parked inbound"

expect_line "A's relay probe of H's TURN server ended" "$work/a.log" \
  "webrtc TURN relay probe finished" 12
probe_line=$(grep "webrtc TURN relay probe finished" "$work/a.log" | head -n1)
relayed=$(echo "$probe_line" | sed -n 's/.*relayed_addr="\{0,1\}\([0-9.:]*\).*/\1/p')
if echo "$probe_line" | grep -q "outcome=Relayed" && [ -n "$relayed" ] &&
  grep -q ": IPv4. Local relay addr: $relayed\$" "$work/turn.log"; then
  echo "PASS: A's probe reports Relayed with $relayed, which coturn allocated"
else
  echo "FAIL: A's probe: $probe_line"
  failures=$((failures + 1))
fi

for ns in "$ns_a" "$ns_b"; do
  dropped=$(ip netns exec "$ns" nft list counter inet halvo_split dropped |
    sed -n 's/.*packets \([0-9]*\).*/\1/p')
  if [ "${dropped:-0}" -gt 0 ]; then
    echo "PASS: nftables stopped $dropped direct packet(s) in $ns"
  else
    echo "FAIL: nftables stopped no direct packet in $ns"
    failures=$((failures + 1))
  fi
done

ask a quit
ask b quit
echo stop >&5
if [ "$failures" != 0 ]; then
  grep "session.*\(ALLOCATE\|PERMISSION\|CHANNEL\)\|relay addr" "$work/turn.log" | tail -n 20
fi
verdict a b h
