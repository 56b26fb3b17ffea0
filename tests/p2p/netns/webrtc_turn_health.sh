#!/bin/bash
# Two TURN helpers, one of them broken, for two nodes that reach each other only through a TURN
# relay; run as program 1 of tests/netns/netns_bench.sh whose programs 2 to 4 are `true`:
#   namespace 1 (192.0.2.11): helper H1 (the helper-node fixture, the nodes' signal mailbox) and
#     coturn T1, whose credentials H1 grants;
#   namespace 2 (192.0.2.12): helper H2 and coturn T2; H2 grants a password T2 does not take;
#   namespace 3 (192.0.2.13): node A;  namespace 4 (192.0.2.14): node B.
# nftables in A's and B's namespaces drop every packet between the two (TCP is reset). Both
# nodes store H1 (with its HTTPS mailbox endpoint) and H2 as bootstrap nodes and TURN helpers.
#
#   webrtc_turn_health.sh HELPER_FIXTURE_DIR NODE_DRIVER
#
# Checked: while H2 refuses credentials, A's first session opens through T1 and H1 turns healthy
# for B; the channel is closed; then H1 refuses and H2 grants, A's second session has only T2's
# rejected password, its ICE fails and the session is pruned: H2 is recorded failed for B, B's
# cursor moves on by one and the send is deferred; A's probe of T2 reports the authentication
# refusal; the order the next session with B asks the helpers in is H1 (healthy) first and H2
# (unhealthy) last.
set -u

fixture="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_h2="${names[1]}"
ns_a="${names[2]}"
ns_b="${names[3]}"
work_name=webrtc-turn-health
log_filter="info,halvo_messenger_lib::p2p::node=debug"
. "$(dirname "$0")/nodes.sh"

# split NAMESPACE OTHER_IP: nothing passes between NAMESPACE and OTHER_IP, and no IPv6 leaves
# or enters (the namespaces' link-local addresses would otherwise join them on the bridge). A
# TCP connect is answered by the reset the output rule makes, which the input rule lets in.
split() {
  ip netns exec "$1" nft -f - <<NFT
table inet halvo_split {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr $2 tcp flags rst accept
    ip saddr $2 drop
    iif != lo meta nfproto ipv6 drop
  }
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr $2 meta l4proto tcp reject with tcp reset
    ip daddr $2 drop
    oif != lo meta nfproto ipv6 drop
  }
}
NFT
}
split "$ns_a" 192.0.2.14
split "$ns_b" 192.0.2.13

# coturn NAME NAMESPACE|- ADDRESS PASSWORD: coturn for user "halvo" on ADDRESS:3478.
coturn() {
  local run=(turnserver -n -v --listening-ip="$3" --relay-ip="$3" --listening-port=3478
    --min-port=49160 --max-port=49199 --lt-cred-mech --user="halvo:$4" --realm=relay.test
    --no-cli --no-tls --no-dtls --no-multicast-peers --db="$work/$1.db"
    --pidfile="$work/$1.pid" --log-file=stdout)
  [ "$2" != - ] && run=(ip netns exec "$2" "${run[@]}")
  "${run[@]}" >"$work/$1.log" 2>&1 &
  pids+=($!)
}
coturn t1 - 192.0.2.11 t1-password
coturn t2 "$ns_h2" 192.0.2.12 t2-password
t1_url="turn:192.0.2.11:3478?transport=udp"
t2_url="turn:192.0.2.12:3478?transport=udp"
start_helper h1 - 5 192.0.2.11 "HALVO_HELPER_TURN_URLS=$t1_url" HALVO_HELPER_TURN_USERNAME=halvo \
  HALVO_HELPER_TURN_CREDENTIAL=t1-password
start_helper h2 "$ns_h2" 6 192.0.2.12 "HALVO_HELPER_TURN_URLS=$t2_url" \
  HALVO_HELPER_TURN_USERNAME=halvo HALVO_HELPER_TURN_CREDENTIAL=not-the-t2-password
start_node a "$ns_a"
start_node b "$ns_b"

helpers_up h1 h2
h1_https="/ip4/192.0.2.11/tcp/4443/wss/p2p/$h1_id"
for node in a b; do node_up "$node" stun stun:192.0.2.11:3478; done
pair_identities 192.0.2.13 192.0.2.14

for node in a b; do
  expect "$node stores H1 as a bootstrap node" "$node" add-bootstrap "$h1_addr"
  expect "$node stores H1's HTTPS mailbox endpoint" "$node" add-bootstrap "$h1_https"
  expect "$node stores H2 as a bootstrap node" "$node" add-bootstrap "$h2_addr"
  expect "$node knows H1 as a TURN helper" "$node" set-turn "$h1_id" "$h1_addr" "$t1_url"
  expect "$node knows H2 as a TURN helper" "$node" set-turn "$h2_id" "$h2_addr" "$t2_url"
done
expect "A holds B as a contact" a add-account "$b_id" "$b_key" "$b_route"
expect "B holds A as a contact" b add-account "$a_id" "$a_key" "$a_route"
for node in a b; do
  expect "$node's reconnect is posted" "$node" reconnect
  expect "$node connects to H1" "$node" connection "$h1_id" 20000
done

# helper_says NAME LINE: the helper's switch, acknowledged.
helper_says() {
  local fd=5
  [ "$1" = h2 ] && fd=6
  local before
  before=$(grep -c "^TURN SWITCH" "$work/$1.out")
  echo "$2" >&"$fd"
  for _ in $(seq 1 50); do
    [ "$(grep -c "^TURN SWITCH" "$work/$1.out")" -gt "$before" ] && return 0
    sleep 0.1
  done
  echo "FAIL: $1 did not take '$2'"
  failures=$((failures + 1))
}

helper_says h2 "turn refuse"
expect "A's first session through T1 carries its message" a webrtc-send "$b_id" first 45000
check_match "the message was answered \"received\" over the channel" "$work/a.out" \
  "^webrtc sent received"
check_match "A recorded H1 healthy for B" "$work/a.log" \
  "connection manager updated WebRTC TURN health peer_id=$b_id turn_peer_id=$h1_id .*outcome=Open"
expect "A closes its channel to B" a webrtc-close "$b_id"
expect_line "A's session with B went with its channel" "$work/a.log" \
  "webrtc data-channel closed" 10

helper_says h1 "turn refuse"
helper_says h2 "turn grant"
expect "A's second send is answered" a webrtc-send "$b_id" second 60000
first_asked=$(sed -n '/webrtc data-channel closed/,$p' "$work/a.log" |
  grep -m1 "session waiting for HTTPS TURN credentials" | sed -n 's/.* turn_peer_id=\([^ ]*\).*/\1/p')
if [ "$first_asked" = "$h1_id" ] && grep -q "^TURN REFUSED no_turn_server" "$work/h1.out"; then
  echo "PASS: A's second session asked H1, its healthy helper, first, and H1 refused"
else
  echo "FAIL: A's second session asked '$first_asked' first"
  failures=$((failures + 1))
fi
check_match "A's second session took H2's credentials" "$work/a.log" \
  "webrtc TURN credentials accepted for data-channel session target_peer_id=$b_id turn_peer_id=$h2_id"
check_match "A's second session failed and was pruned" "$work/a.log" \
  "failed webrtc data session pruned.*peer_id=$b_id.*failure_class=ice_terminal"
check_match "A's send behind the failed session was deferred" "$work/a.out" \
  "^webrtc deferred"
check_match "A recorded H2 failed for B" "$work/a.log" \
  "connection manager updated WebRTC TURN health peer_id=$b_id turn_peer_id=$h2_id .*outcome=Failed"
check_match "A moved B's TURN cursor on by the one relay" "$work/a.log" \
  "rotated WebRTC TURN candidate window peer_id=$b_id attempted_relay_count=1 next_turn_candidate_cursor=1"
check_match "A's probe of T2 reports the authentication refusal" "$work/a.log" \
  "webrtc TURN relay probe finished turn_peer_id=$h2_id server=192.0.2.12:3478 outcome=AuthRejected"

expect "A answers the order of its TURN helpers for B" a turn-order "$b_id"
order=$(last a turn-order)
first_helper=$(echo "$order" | awk '{print $1}')
last_helper=$(echo "$order" | awk '{print $NF}')
if [ "$first_helper" = "$h1_id:healthy" ] && [ "$last_helper" = "$h2_id:unhealthy" ]; then
  echo "PASS: the next session with B asks H1 (healthy) first and H2 (unhealthy) last"
else
  echo "FAIL: the next session's order is '$order'"
  failures=$((failures + 1))
fi

ask a quit
ask b quit
echo stop >&5
echo stop >&6
verdict a b h1 h2
