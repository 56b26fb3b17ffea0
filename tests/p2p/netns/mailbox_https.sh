#!/bin/bash
# Offline delivery through a helper node's mailbox over signed HTTPS alone, run as program 1 of
# tests/netns/netns_bench.sh whose programs 2 and 3 are `true`: the helper H (the helper-node
# fixture with its mailbox, and its Node https endpoint "helper.test" on port 443 with a
# throw-away test CA) in namespace 1 (192.0.2.11), node A in namespace 2 (192.0.2.12), node B in
# namespace 3 (192.0.2.13). A and B are node_driver processes over real, unlocked profiles that
# hold each other as verified contacts and H as a store-and-forward bootstrap node (its TCP
# address and its HTTPS endpoint); each resolves helper.test from a hosts file of its own (a
# private mount namespace) and trusts only the test CA. nftables in A's and B's namespaces drop
# every packet to H's libp2p port, so the mailbox protocol never reaches H, and every packet
# between A and B.
#
#   mailbox_https.sh HELPER_FIXTURE_DIR NODE_DRIVER [chttp]
#
# With "chttp" H also serves C-HTTP on port 8080 and nftables refuse (TCP reset) A's and B's
# packets to H's HTTPS port as well: every deposit and drain fails over HTTPS and goes through
# C-HTTP instead, H sees no HTTPS request, and A's jobs report the route "crypto_http".
#
# With "hostile" A and B may reach each other, and A knows H's HTTPS mailbox only under
# "hostile.test" (192.0.2.21, a second address in namespace 1), where a hostile host
# (hostile_mailbox_host.mjs) answers garbage, then 9 MiB, then never, and its C-HTTP port is
# closed. Checked: each answer is refused with an error naming its cause, nothing is deposited,
# the rows stay queued (neither failed nor waiting), and B's deposit for A at H goes through
# while the host still holds A's last request open.
#
# Checked: A queues a message for B while B is stopped; the row deposits at H over HTTPS with
# H's item lifetime and waits as "mailbox_wait"; B starts, drains H over HTTPS, stores the
# message once and raises inbox-changed, and deposits a signed delivery receipt for A over HTTPS
# (H checks both the request signatures and the receipt's signature with its own code); A drains
# the receipt and its row turns "delivered". H never sees a libp2p connection from A or B.
set -u

fixture="$1"
driver="$2"
mode="${3:-https}"
road=HTTPS
https_rule=""
peer_rules=1
if [ "$mode" = hostile ]; then
  peer_rules=0
fi
if [ "$mode" = chttp ]; then
  road=CHTTP
  https_rule="ip daddr 192.0.2.11 tcp dport 443 reject with tcp reset"
fi
read -r -a names <<<"$NETNS_NAMES"
ns_a="${names[1]}"
ns_b="${names[2]}"
work_name=mailbox-https
. "$(dirname "$0")/nodes.sh"

if ! bash "$(dirname "$0")/../data/make_test_ca.sh" "$work" "DNS:helper.test,DNS:hostile.test"; then
  echo "FAIL: no test CA (openssl)"
  exit 1
fi
printf '127.0.0.1 localhost\n192.0.2.11 helper.test\n192.0.2.21 hostile.test\n' >"$work/hosts"

start_helper h - 5 192.0.2.11 HELPER_CHTTP=$([ "$mode" = chttp ] && echo 1) \
  HELPER_CHTTP_HOST=192.0.2.11 HELPER_MAILBOX_HTTPS_HOST=192.0.2.11 HELPER_MAILBOX_HTTPS_PORT=443 \
  HELPER_MAILBOX_HTTPS_KEY="$work/server.key" HELPER_MAILBOX_HTTPS_CERT="$work/server.pem"

if [ "$mode" = hostile ]; then
  mkfifo "$work/x.in"
  ip addr add 192.0.2.21/24 dev eth0 &&
    node "$(dirname "$0")/hostile_mailbox_host.mjs" 192.0.2.21 "$work/server.key" \
      "$work/server.pem" <"$work/x.in" >"$work/x.out" 2> >(sed "s/^/[x log] /" >&2) &
  pids+=($!)
  exec 6>"$work/x.in"
fi

block() {  # block NAMESPACE PEER_ADDRESS
  local peer_rule=""
  [ "$peer_rules" = 1 ] && peer_rule="ip daddr $2 drop"
  ip netns exec "$1" nft -f - <<NFT
table inet halvo_mailbox_https {
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr 192.0.2.11 tcp dport 4001 drop
    $https_rule
    $peer_rule
  }
}
NFT
}
block "$ns_a" 192.0.2.13 && block "$ns_b" 192.0.2.12 ||
  { echo "FAIL: nftables rules not loaded"; exit 1; }

log_filter="info,halvo_messenger_lib::p2p::node=debug"
start_node a "$ns_a" "$work/hosts"
start_node b "$ns_b" "$work/hosts"

if ! wait_for "$work/h.out" '^HELPER ' 20 || ! wait_for "$work/h.out" '^MAILBOX HTTPS 443' 10; then
  echo "FAIL: the helper node did not start"
  exit 1
fi
if [ "$mode" = chttp ] && ! wait_for "$work/h.out" '^CHTTP 8080' 10; then
  echo "FAIL: the helper node's C-HTTP service did not start"
  exit 1
fi
h_addr=$(sed -n 's/^HELPER //p' "$work/h.out")
h_id=${h_addr##*/p2p/}
h_https="/dns4/helper.test/tcp/443/wss/p2p/$h_id"
a_https="$h_https"
if [ "$mode" = hostile ]; then
  a_https="/dns4/hostile.test/tcp/443/wss/p2p/$h_id"
  wait_for "$work/x.out" '^HOSTILE LISTENING' 10 || { echo "FAIL: the hostile host did not start"; exit 1; }
fi
echo "PASS: H listens on $h_addr, its HTTPS mailbox on helper.test:443"
for node in a b; do node_up "$node"; done
pair_identities 192.0.2.12 192.0.2.13

# H's record as a store-and-forward node that keeps messages for a day: what a signed helper
# record says; the node learns it from the store, as the mailbox protocol never reaches H. The
# nodes restart afterwards, so that they load their helpers from the changed store.
describe_helper() {  # describe_helper PROFILE_DIR HTTPS_ADDRESS
  python3 - "$1/halvo.sqlite3" "$h_id" "$h_addr" "$2" <<'PY'
import json, sqlite3, sys
db, peer, *addrs = sys.argv[1:]
record = {"capabilities": ["store_and_forward"], "created_at": "2026-01-01T00:00:00Z",
          "expires_at": "2099-01-01T00:00:00Z",
          "mailbox_retention": {"max_message_blob_bytes": 65536,
                                "max_pending_messages_per_recipient": 256,
                                "message_ttl_seconds": 86400, "signal_ttl_seconds": 210},
          "multiaddrs": addrs, "node_name": "helper", "peer_id": peer,
          "record_type": "halvo_bootstrap_node", "record_version": 1, "turn_endpoints": []}
con = sqlite3.connect(db, timeout=30)
changed = con.execute("UPDATE bootstrap_nodes SET descriptor_json = ? WHERE peer_id = ?",
                      (json.dumps(record, separators=(",", ":")), peer)).rowcount
# H is the only helper: the built-in seed nodes, unreachable here, are blocked.
con.execute("UPDATE bootstrap_nodes SET blocked_at = ? WHERE peer_id <> ?",
            ("2026-01-01T00:00:00+00:00", peer))
con.commit()
sys.exit(0 if changed == 1 else 1)
PY
}
for node in a b; do
  https_addr="$h_https"
  [ "$node" = a ] && https_addr="$a_https"
  expect "$node stores H as a bootstrap node" "$node" add-bootstrap "$h_addr"
  expect "$node stores H's HTTPS mailbox endpoint" "$node" add-bootstrap "$https_addr"
  if describe_helper "$work/$node" "$https_addr"; then
    echo "PASS: $node holds H as a store-and-forward node"
  else
    echo "FAIL: $node's record of H could not be described"
    failures=$((failures + 1))
  fi
done
expect "A holds B as a contact" a add-account "$b_id" "$b_key" "$b_route"
expect "B holds A as a contact" b add-account "$a_id" "$a_key" "$a_route"
expect "B stops" b stop
expect "A stops" a stop
expect "A starts again" a start

finish() {
  ask a quit
  ask b quit
  echo stop >&5
  [ "$mode" = hostile ] && echo stop >&6
  verdict a b h
  exit
}

if [ "$mode" = hostile ]; then
  msgs=()
  # The host's C-HTTP port is closed, so each job also tries and fails C-HTTP (route 3); the
  # error keeps the HTTPS cause first.
  for case in "garbage:error decoding response body" "big:HTTPS answer is larger than 8388608 bytes" \
    "slow:timeout=true"; do
    host_mode=${case%%:*}
    cause=${case#*:}
    echo "mode $host_mode" >&6
    expect "A queues a message for B (the host answers $host_mode)" a queue "$b_id" "sent while the host is $host_mode"
    msgs+=("$(sed -n 's/^queued //p' "$work/a.out" | tail -n1)")
    expect_line "the hostile host took A's deposit ($host_mode)" "$work/x.out" "^HOSTILE $host_mode /mailbox" 30
    expect_line "A refused the $host_mode answer: $cause" "$work/a.log" \
      "mailbox helper request failed .*mailbox HTTPS failed: [^;]*$cause" 30
  done
  for msg in "${msgs[@]}"; do
    ask a outbox-wait "$msg" delivered 100 >/dev/null
    check_match "A's row $msg stays queued" "$work/a.out" "^outbox-row $msg \(pending\|deferred\) "
  done
  if grep -q '^MAILBOX PUT' "$work/h.out"; then
    echo "FAIL: H took a deposit although A knows only the hostile host"
    failures=$((failures + 1))
  fi
  # Other deliveries go on: B comes back and deposits a message for A at H over HTTPS while
  # the hostile host still holds A's last request open.
  expect "B starts again" b start
  expect "B queues a message for A" b queue "$a_id" "back again"
  back=$(sed -n 's/^queued //p' "$work/b.out" | tail -n1)
  expect "B's message for A waits at H" b outbox-wait "$back" mailbox_wait 90000
  expect_line "H stored B's message for A" "$work/h.out" "^MAILBOX PUT message $a_id $back" 10
  for msg in "${msgs[@]}"; do
    ask a outbox-wait "$msg" delivered 100 >/dev/null
    check_match "A's row $msg is still queued" "$work/a.out" "^outbox-row $msg \(pending\|deferred\) "
  done
  finish
fi

expect "A queues a message for B" a queue "$b_id" kept for you over HTTPS
msg=$(sed -n 's/^queued //p' "$work/a.out" | tail -n1)
expect "A's row waits for B's receipt" a outbox-wait "$msg" mailbox_wait 90000
expect_line "H took A's signed request over $road" "$work/h.out" "^$road VERIFIED /mailbox $a_id$" 10
expect_line "H stored the message for B" "$work/h.out" "^MAILBOX PUT message $b_id $msg" 10
# The row waits for as long as H keeps the item (a day), not the default 15 minutes.
wait_s=$(sed -n "s/^outbox-row $msg mailbox_wait [0-9]* \([0-9]*\)$/\1/p" "$work/a.out" | tail -n1)
if [ -n "$wait_s" ] && [ "$wait_s" -gt 3600 ]; then
  echo "PASS: A's row waits with H's item lifetime (${wait_s} s)"
else
  echo "FAIL: A's row does not wait with H's item lifetime ($(grep "^outbox-row $msg" "$work/a.out" | tail -n1))"
  failures=$((failures + 1))
fi

printf 'start\nreconnect\n' >&4
expect "B raised inbox-changed" b event inbox-changed 120000
ask b message-count inbound
check_match "B holds the message once" "$work/b.out" "^message-count 1 1$"
expect_line "B drained H over $road" "$work/h.out" "^$road VERIFIED /mailbox $b_id$" 5
expect_line "B drained the item from H" "$work/h.out" "^MAILBOX GET $b_id [1-9]" 5
expect_line "H took B's signed receipt for A" "$work/h.out" "^MAILBOX PUT message $a_id $msg" 60
expect "A's row turns delivered on the drained receipt" a outbox-wait "$msg" delivered 120000
refused_lines=('^MAILBOX REFUSED' '^HTTPS REFUSED' '^CHTTP REFUSED' "^CONNECTED $a_id" "^CONNECTED $b_id")
if [ "$mode" = chttp ]; then
  # Refused at the TCP layer, HTTPS never reached H; every job reports C-HTTP as its road.
  refused_lines+=('^HTTPS VERIFIED')
  if grep -q 'crypto_http' "$work/a.log" && grep -q 'crypto_http' "$work/b.log"; then
    echo "PASS: A's and B's mailbox jobs report the route crypto_http"
  else
    echo "FAIL: A's or B's mailbox jobs do not report the route crypto_http"
    failures=$((failures + 1))
  fi
fi
for line in "${refused_lines[@]}"; do
  if grep -q "$line" "$work/h.out"; then
    echo "FAIL: H logged $(grep "$line" "$work/h.out" | head -n1)"
    failures=$((failures + 1))
  fi
done

finish
