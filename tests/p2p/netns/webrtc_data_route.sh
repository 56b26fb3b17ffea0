#!/bin/bash
# The WebRTC data route between two real nodes in two network namespaces on TEST-NET, without
# TURN, run as program 1 of the namespace bench (tests/netns/netns_bench.sh) whose program 2 is
# `true`: node A runs here in namespace 1 (192.0.2.11), node B in namespace 2 (192.0.2.12), both
# message_driver processes over real profile folders with unlocked sessions, and a STUN server
# (coturn, STUN only) in namespace 2 is the STUN setting of both.
#
#   webrtc_data_route.sh MESSAGE_DRIVER [bench]
#
# With "bench" (bench/p2p/run_webrtc_data_route_bench.sh), once the channel is open it also
# measures the p50 latency of small messages over the channel beside libp2p, and 64 MiB of
# chunks over the channel.
#
# Checked: A's SendWebRtcDirect opens a data session to B over the signal protocol, A raises
# "chat-transport-changed", its route query reports the live WebRTC route and its node handle
# lists B as a WebRTC peer; a 200 KiB message crosses the channel as fragments, B answers it
# "received" on the channel and stores it; an attachment chunk goes over the channel and its
# answer comes back on the data route; a real attachment (A's attachment message, B's
# acceptance note, A's outbox stream) sends every chunk over the channel and B's assembled file
# has the manifest's SHA-256; once the channel is closed the handle lists no WebRTC peer, the
# route query reports the libp2p connection that is left, a send over the channel only is not
# attempted, and the next message goes over libp2p.
set -u
driver="$1"
mode="${2:-test}"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
work_name=webrtc-route
driver_log=debug
. "$(dirname "$0")/nodes.sh"
show() {
  for n in a b; do sed "s/^/[$n] /" "$work/$n.out"; done
  for n in a b; do grep -i "webrtc\|error\|warn" "$work/$n.log" | sed "s/^/[$n log] /" | tail -n 60; done
}

ip netns exec "$ns_b" turnserver -n --stun-only --listening-ip=192.0.2.12 --listening-port=3478 \
  --no-cli --no-tls --no-dtls --log-file=stdout >"$work/stun.log" 2>&1 &
pids+=($!)

start_driver a 3
start_driver b 4 ip netns exec "$ns_b"
for n in "a 3" "b 4"; do
  set -- $n
  ask_within "$1" "$2" "id" 10
  ask_within "$1" "$2" "account" 10
  ask_within "$1" "$2" "stun stun:192.0.2.12:3478" 10
done
ask_within a 3 "listen 10000" 15
ask_within b 4 "listen 10000" 15
driver_keys
a_tcp=$(address_of a 192.0.2.11 tcp)
b_tcp=$(address_of b 192.0.2.12 tcp)
if [ -z "$a_tcp" ] || [ -z "$b_tcp" ]; then
  echo "FAIL: no TEST-NET listen addresses (A '$a_tcp', B '$b_tcp')"
  show
  exit 1
fi
ask_within a 3 "add-contact $b_id $b_key $b_tcp" 10
ask_within b 4 "add-contact $a_id $a_key $a_tcp" 10

# 200 KiB of text: its envelope is far past one SCTP message, so it travels as fragments.
ask_within a 3 "webrtc-send $b_id $b_key chat-ab 204800" 45
m1=$(last a message-id)
check "A's message over the data channel is answered \"received\"" "$work/a.out" \
  "webrtc sent received"
check_match "A's request went out as fragments" "$work/a.log" \
  "webrtc frame fragmented for sctp message budget"
check_match "B answered it on the data channel" "$work/b.log" "webrtc direct response sent"
check_match "the answer reached A's waiter on the channel" "$work/a.log" \
  "webrtc direct response delivered to pending waiter"
ask_within b 4 "stored $m1 10000" 12
check "B stores the message as inbound" "$work/b.out" "stored $m1 inbound delivered"
ask_within a 3 "event chat-transport-changed 5000" 6
check "A raises chat-transport-changed for B" "$work/a.out" \
  "event chat-transport-changed {\"peerId\":\"$b_id\"}"
ask_within a 3 "webrtc-route $b_id" 6
check "A's route query reports the live WebRTC route" "$work/a.out" "webrtc-route 4"
ask_within a 3 "webrtc-peers" 5
check "A's node handle lists B among its WebRTC peers" "$work/a.out" "webrtc-peers $b_id"

ask_within a 3 "webrtc-send $b_id $b_key chat-ab 100 1" 20
check_match "a second message takes the open channel" "$work/a.out" "^webrtc sent received"

if [ "$mode" = bench ]; then
  ask_within a 3 "webrtc-bench $b_id $b_key 200" 120
  ask_within a 3 "chunk-bench $b_id 64" 240
  grep "^latency\|^chunks\|^error" "$work/a.out"
fi

ask_within a 3 "webrtc-chunk $b_id" 20
check_match "an attachment chunk is answered over the data route (route 4)" "$work/a.out" \
  "^chunk .* route 4$"
check_match "B answered the chunk on the data channel" "$work/b.log" \
  "webrtc file chunk response sent"

# 2 MiB in chunks of 256 KiB: eight chunks, all on the data channel.
received_before=$(grep -c "webrtc file chunk response sent.*received" "$work/b.log")
ask_within a 3 "attach $b_key 2048" 10
read -r att att_sha < <(sed -n "s|^attach-id \([^ ]*\) sha256 \(.*\)|\1 \2|p" "$work/a.out" | tail -n1)
ask_within b 4 "accept $att 30000" 35
ask_within b 4 "attachment $att 60000" 65
check "B's assembled attachment has the manifest's SHA-256" "$work/b.out" \
  "attachment $att available sha256 $att_sha"
received_after=$(grep -c "webrtc file chunk response sent.*received" "$work/b.log")
if [ $((received_after - received_before)) -ge 8 ]; then
  echo "PASS: B answered the attachment's eight chunks on the data channel"
else
  echo "FAIL: B answered $((received_after - received_before)) chunk(s) on the data channel, not 8"
  failures=$((failures + 1))
fi
if grep -q "file chunk dispatched" "$work/a.log"; then
  echo "FAIL: A sent a chunk over libp2p while the data channel was open"
  failures=$((failures + 1))
else
  echo "PASS: no chunk of A went over libp2p"
fi

ask_within a 3 "webrtc-close $b_id" 5
for _ in $(seq 1 50); do
  ask_within a 3 "webrtc-peers" 5
  [ "$(grep '^webrtc-peers' "$work/a.out" | tail -n1)" = "webrtc-peers" ] && break
  sleep 0.2
done
check "after the close A's node handle lists no WebRTC peer" "$work/a.out" "webrtc-peers"
# The route state now comes from A's libp2p connection to B, which carried the signals.
ask_within a 3 "webrtc-route $b_id" 6
check "after the close A's route query reports the libp2p connection to B" "$work/a.out" \
  "webrtc-route 4"
ask_within a 3 "webrtc-send $b_id $b_key chat-ab 100 1" 20
check "a send over an open channel only is not attempted" "$work/a.out" \
  "webrtc not_attempted -"
ask_within a 3 "send $b_id $b_key chat-ab after the channel closed" 45
check "the next message goes over libp2p and is received" "$work/a.out" "response received -"

quit_drivers "a 3" "b 4"
show
echo "$failures check(s) failed"
[ "$failures" = 0 ]
