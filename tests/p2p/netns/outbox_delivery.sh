#!/bin/bash
# A message queued on one real node reaches another over the direct-message protocol through
# the outbox worker. Two node_driver processes on the namespace bench's private LAN (--lan,
# 10.213.0.0/24), run as program 1 of tests/netns/netns_bench.sh whose program 2 is `true`:
# node A in namespace 1 (10.213.0.11), node B in namespace 2 (10.213.0.12), both unlocked, each
# holding the other as a verified contact on its LAN route.
#
#   outbox_delivery.sh CASE NODE_DRIVER
#
# deliver  A queues a message for B: A's worker dials B and sends it, B stores it once, A's row
#          becomes "delivered" and A raises "outbox-changed" with "delivered".
# retry    B is stopped when A queues: the attempt finds no route, and with no mailbox host the
#          row waits (pending, no attempt counted, retry 1800 s ahead) and "outbox-changed"
#          reports "pending"; B starts again and connects to A: A's drain of B's rows delivers
#          the message at once.
# burst    A queues 1000 messages for B at once: every one reaches B and every row of A ends
#          delivered.
# wake-burst  A queues 500 messages for B, waking B's rows after each one as the program's
#          send_message does: every one reaches B once, B receives one direct-message request
#          per row (a row sent again while its attempt runs would show as more); the time and
#          A's drain count are printed.
# kill     A is killed (SIGKILL) in the middle of a burst of 1000 and started again on its
#          profile: every message reaches B exactly once (B's list has all 1000, no duplicate)
#          and no row of A is left undelivered.
# bench-lines  the two single-message lines of the benchmark, 20 messages each: every message
#          of both is measured (none lost), and the one-at-a-time line queues each message only
#          after A raised the previous one's delivered event.
# partition  nftables in A's namespace drops every packet between A and B for 30 s in the middle
#          of a burst of 1000: the rows that find no route meanwhile wait (none fails), and once
#          the link is back every row is delivered and B holds each message once.
set -u

case_name="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
a_ip=10.213.0.11
b_ip=10.213.0.12
work=$(mktemp -d /tmp/halvo-outbox-delivery.XXXXXX)
a_pid=""
b_pid=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null
  [ -n "$a_pid" ] && kill "$a_pid" 2>/dev/null
  [ -n "$b_pid" ] && kill "$b_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"

mkfifo "$work/a.in" "$work/b.in"
"$driver" --profile "$work/a" --unlock "a-password" <"$work/a.in" >"$work/a.out" \
  2> >(tee "$work/a.log" | sed 's/^/[A log] /' >&2) &
a_pid=$!
exec 3>"$work/a.in"
ip netns exec "$ns_b" "$driver" --profile "$work/b" --unlock "b-password" <"$work/b.in" \
  >"$work/b.out" 2> >(tee "$work/b.log" | sed 's/^/[B log] /' >&2) &
b_pid=$!
exec 4>"$work/b.in"

printf 'id\naccount\nlisten 10000\n' >&3
printf 'id\naccount\nlisten 10000\n' >&4
wait_for "$work/a.out" '^\(ok\|error\) listen' 30
wait_for "$work/b.out" '^\(ok\|error\) listen' 30
a_id=$(sed -n 's/^peer-id //p' "$work/a.out" | head -n1)
b_id=$(sed -n 's/^peer-id //p' "$work/b.out" | head -n1)
a_key=$(sed -n 's/^account //p' "$work/a.out" | head -n1)
b_key=$(sed -n 's/^account //p' "$work/b.out" | head -n1)
a_lan=$(sed -n "s|^listen \(/ip4/$a_ip/tcp/[0-9]*/p2p/.*\)|\1|p" "$work/a.out" | head -n1)
b_lan=$(sed -n "s|^listen \(/ip4/$b_ip/tcp/[0-9]*/p2p/.*\)|\1|p" "$work/b.out" | head -n1)
if [ -z "$a_id" ] || [ -z "$b_id" ] || [ -z "$a_key" ] || [ -z "$b_key" ] || [ -z "$a_lan" ] ||
  [ -z "$b_lan" ]; then
  echo "FAIL: the nodes did not start unlocked with LAN listen addresses"
  cat "$work/a.out" "$work/b.out"
  exit 1
fi
printf 'add-account %s %s %s\n' "$b_id" "$b_key" "$b_lan" >&3
printf 'add-account %s %s %s\n' "$a_id" "$a_key" "$a_lan" >&4
wait_for "$work/a.out" '^\(ok\|error\) add-account' 10
wait_for "$work/b.out" '^\(ok\|error\) add-account' 10

# wait_count FILE PATTERN N SECONDS: until N lines of FILE match PATTERN.
wait_count() {
  local i
  for ((i = 0; i < $4 * 10; i++)); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
# finish: quits both nodes and prints their output.
finish() {
  echo "quit" >&3
  echo "quit" >&4
  exec 3>&- 4>&-
  wait "$a_pid"
  a_status=$?
  wait "$b_pid"
  b_status=$?
  a_pid=""
  b_pid=""
  sed 's/^/[A] /' "$work/a.out"
  sed 's/^/[B] /' "$work/b.out"
  for s in "$a_status" "$b_status"; do
    if [ "$s" != 0 ]; then
      echo "FAIL: a driver reported a failed command (exit codes A $a_status, B $b_status)"
      failures=$((failures + 1))
      break
    fi
  done
}
# delivered_checks MESSAGE_ID: A's row, A's event and B's one stored copy.
delivered_checks() {
  local mid="$1"
  check_match "A's outbox row of the message is delivered" "$work/a.out" \
    "^outbox-row $mid delivered "
  check_match "A raises outbox-changed with delivered" "$work/a.out" \
    "^ui-event outbox-changed .*\"messageId\":\"$mid\",\"status\":\"delivered\""
  local copies
  copies=$(grep -c "^message $mid inbound " "$work/b.out")
  if [ "$copies" = 1 ]; then
    echo "PASS: B stored the message once"
  else
    echo "FAIL: B stored the message $copies times"
    failures=$((failures + 1))
  fi
}

case "$case_name" in
deliver)
  echo "queue $b_id hello over the direct protocol" >&3
  wait_for "$work/a.out" '^queued ' 10
  mid=$(sed -n 's/^queued //p' "$work/a.out" | head -n1)
  printf 'outbox-wait %s delivered 30000\nui-event outbox-changed "status":"delivered" 5000\n' \
    "$mid" >&3
  wait_for "$work/a.out" '^\(ok\|error\) ui-event' 40
  echo "messages" >&4
  wait_for "$work/b.out" '^\(ok\|error\) messages' 10
  finish
  check_match "A's node dialled B for the message" "$work/a.out" \
    "^notice connection-established $b_id dialer /ip4/$b_ip/tcp/"
  delivered_checks "$mid"
  ;;
retry)
  echo "stop" >&4
  wait_for "$work/b.out" '^\(ok\|error\) stop' 10
  echo "queue $b_id sent while you were away" >&3
  wait_for "$work/a.out" '^queued ' 10
  mid=$(sed -n 's/^queued //p' "$work/a.out" | head -n1)
  printf 'ui-event outbox-changed "messageId":"%s","status":"pending" 30000\n' "$mid" >&3
  printf 'outbox-wait %s pending 1000\n' "$mid" >&3
  wait_for "$work/a.out" '^\(ok\|error\) outbox-wait' 40
  parked=$(sed -n "s/^outbox-row $mid pending //p" "$work/a.out" | head -n1)
  # B back: it connects to A, whose drain of B's rows sends the waiting message.
  printf 'start\nlisten 10000\ndial %s\n' "$a_id" >&4
  wait_for "$work/b.out" '^\(ok\|error\) dial' 20
  printf 'outbox-wait %s delivered 20000\nui-event outbox-changed "status":"delivered" 5000\n' \
    "$mid" >&3
  wait_for "$work/a.out" '^\(ui-event outbox-changed .*"status":"delivered"\|error \)' 30
  echo "messages" >&4
  wait_for "$work/b.out" '^\(ok\|error\) messages' 10
  finish
  retries=${parked%% *}
  wait_secs=${parked##* }
  if [ "$retries" = 0 ] && [ "${wait_secs:-0}" -ge 1790 ] 2>/dev/null &&
    [ "$wait_secs" -le 1800 ]; then
    echo "PASS: with B down the row waits 1800 s for a network event, no attempt counted"
  else
    echo "FAIL: with B down the row is '$parked' (want: 0 retries, about 1800 s)"
    failures=$((failures + 1))
  fi
  check_match "A reported the waiting row as pending" "$work/a.out" \
    "^ui-event outbox-changed .*\"messageId\":\"$mid\",\"status\":\"pending\""
  check_match "B connected to A after its restart" "$work/b.out" "^dialled /ip4/$a_ip/tcp/"
  check_match "A drained B's rows on the new connection" "$work/a.out" \
    "^notice connection-established $b_id listener"
  delivered_checks "$mid"
  ;;
burst)
  start=$(date +%s.%N)
  printf 'queue-burst %s 1000\noutbox-reach delivered 1000 60000\n' "$b_id" >&3
  wait_for "$work/a.out" '^\(ok\|error\) outbox-reach' 70
  end=$(date +%s.%N)
  echo "message-count inbound" >&4
  wait_for "$work/b.out" '^\(ok\|error\) message-count' 10
  finish
  echo "burst of 1000: $(echo "$end - $start" | bc) s from queueing to the last delivered row"
  check "every row of A is delivered" "$work/a.out" "outbox-count 1000"
  check "B stored all 1000 messages, each once" "$work/b.out" "message-count 1000 1000"
  ;;
wake-burst)
  start=$(date +%s.%N)
  printf 'queue-burst %s 500 wake-each\noutbox-reach delivered 500 60000\n' "$b_id" >&3
  wait_for "$work/a.out" '^\(ok\|error\) outbox-reach' 70
  end=$(date +%s.%N)
  echo "message-count inbound" >&4
  wait_for "$work/b.out" '^\(ok\|error\) message-count' 10
  finish
  drains=$(grep -c "outbox drain collected jobs" "$work/a.log")
  received=$(grep -c "direct-message request received" "$work/b.log")
  echo "burst of 500 with a wake each: $(echo "$end - $start" | bc) s to the last delivered" \
    "row, $drains drains with jobs or a wake on A, $received direct-message requests at B"
  check "every row of A is delivered" "$work/a.out" "outbox-count 500"
  check "B stored all 500 messages, each once" "$work/b.out" "message-count 500 500"
  if [ "$received" = 500 ]; then
    echo "PASS: B received one direct-message request per row"
  else
    echo "FAIL: B received $received direct-message requests for 500 rows"
    failures=$((failures + 1))
  fi
  ;;
kill)
  printf 'queue-burst %s 1000\noutbox-reach delivered 200 60000\n' "$b_id" >&3
  wait_for "$work/a.out" '^\(ok\|error\) outbox-reach' 70
  kill -KILL "$a_pid"
  wait "$a_pid" 2>/dev/null
  exec 3>&-
  sed 's/^/[A before the kill] /' "$work/a.out"
  check_match "A had delivered part of the burst when it was killed" "$work/a.out" \
    "^outbox-count [0-9]"
  rm -f "$work/a.in"
  mkfifo "$work/a.in"
  "$driver" --profile "$work/a" --unlock "a-password" <"$work/a.in" >"$work/a.out" \
    2> >(sed 's/^/[A log] /' >&2) &
  a_pid=$!
  exec 3>"$work/a.in"
  # The restarted worker's first drain takes up every row that was not acknowledged.
  printf 'outbox-reach delivered 1000 60000\noutbox-count pending 1000\n' >&3
  wait_for "$work/a.out" '^\(ok\|error\) outbox-count' 70
  echo "message-count inbound" >&4
  wait_for "$work/b.out" '^\(ok\|error\) message-count' 10
  finish
  check "after the restart every row of A is delivered" "$work/a.out" "outbox-count 1000"
  check "no row of A is left pending" "$work/a.out" "outbox-count 0"
  check "B stored all 1000 messages, each once" "$work/b.out" "message-count 1000 1000"
  ;;
partition)
  printf 'queue-burst %s 1000\noutbox-reach delivered 200 60000\n' "$b_id" >&3
  wait_for "$work/a.out" '^\(ok\|error\) outbox-reach' 70
  nft add table inet halvo_partition
  nft add chain inet halvo_partition in '{ type filter hook input priority -10 ; }'
  nft add chain inet halvo_partition out '{ type filter hook output priority -10 ; }'
  nft add rule inet halvo_partition in ip saddr "$b_ip" drop
  nft add rule inet halvo_partition out ip daddr "$b_ip" drop
  echo "partition up at $(date +%T)"
  sleep 30
  printf 'outbox-count failed 1\n' >&3
  wait_count "$work/a.out" '^\(ok\|error\) outbox-count' 1 10
  during=$(sed -n 's/^outbox-count //p' "$work/a.out" | tail -n1)
  nft delete table inet halvo_partition
  echo "partition healed at $(date +%T)"
  printf 'outbox-reach delivered 1000 60000\noutbox-count failed 1\n' >&3
  wait_count "$work/a.out" '^\(ok\|error\) outbox-count' 2 70
  after=$(sed -n 's/^outbox-count //p' "$work/a.out" | tail -n1)
  echo "message-count inbound" >&4
  wait_for "$work/b.out" '^\(ok\|error\) message-count' 10
  finish
  if [ "$during" = 0 ] && [ "$after" = 0 ]; then
    echo "PASS: no row failed, during the partition or after it"
  else
    echo "FAIL: rows failed: $during during the partition, $after after it"
    failures=$((failures + 1))
  fi
  check "after the partition every row of A is delivered" "$work/a.out" "outbox-count 1000"
  check "B stored all 1000 messages, each once" "$work/b.out" "message-count 1000 1000"
  ;;
bench-lines)
  printf 'bench-single %s 20 %s\nbench-single %s 20 %s back-to-back\n' \
    "$b_id" "$work/b" "$b_id" "$work/b" >&3
  wait_count "$work/a.out" '^\(ok\|error\) bench-single' 2 60
  finish
  check_match "the one-at-a-time line measured every message" "$work/a.out" \
    '^bench single n=20 p50_ms=[0-9.]* p95_ms=[0-9.]* lost=0$'
  check_match "the back-to-back line measured every message" "$work/a.out" \
    '^bench single-back-to-back n=20 p50_ms=[0-9.]* p95_ms=[0-9.]* lost=0$'
  # In A's log the one-at-a-time line is 20 wakes, each followed by its message's ack before the
  # next wake; the back-to-back line's wakes follow it.
  order=$(grep -o 'wake_outbox_for_chat resolved peers\|ack received' "$work/a.log" | head -n 40 |
    sed 's/^wake.*/w/; s/^ack.*/a/' | tr -d '\n')
  if [ "$order" = "$(printf 'wa%.0s' $(seq 1 20))" ]; then
    echo "PASS: each message of the one-at-a-time line was queued after the previous one's ack"
  else
    echo "FAIL: wakes (w) and acks (a) of the one-at-a-time line in A's log: $order"
    failures=$((failures + 1))
  fi
  ;;
bench)
  # Not a CTest test: bench/p2p/run_outbox_delivery_bench.sh runs it.
  printf 'bench-single %s 200 %s\nbench-single %s 200 %s back-to-back\n' \
    "$b_id" "$work/b" "$b_id" "$work/b" >&3
  printf 'bench-burst %s 1000 %s\nbench-burst %s 1000 %s wake-each\n' \
    "$b_id" "$work/b" "$b_id" "$work/b" >&3
  wait_count "$work/a.out" '^\(ok\|error\) bench-burst' 2 200
  # Every message so far is one direct-message request at B unless a row was sent again.
  requests=$(grep -c "direct-message request received" "$work/b.log")
  printf 'bench-primitives %s 100\n' "$b_id" >&3
  wait_for "$work/a.out" '^\(ok\|error\) bench-primitives' 200
  finish
  field() { sed -n "s/^bench $1 .*$2=\([0-9.]*\).*/\1/p" "$work/a.out" | head -n1; }
  single=$(field single p50_ms)
  single_p95=$(field single p95_ms)
  insert=$(field "primitive outbox_insert" p50_ms)
  rr=$(field "primitive request_response" p50_ms)
  apply=$(field "primitive inbound_apply" p50_ms)
  echo "---- outbox delivery, A to B over the namespace LAN ----"
  grep '^bench ' "$work/a.out"
  echo "direct-message requests at B for the 2400 messages: $requests"
  sum=$(echo "$insert + $rr + $apply" | bc -l)
  echo "sum of primitives (insert + round trip + apply): $sum ms"
  echo "single-message p95 / p50: $(echo "$single_p95 / $single" | bc -l | cut -c1-5) (goal: at most 1.5)"
  echo "single-message p50 / sum: $(echo "$single / $sum" | bc -l | cut -c1-5) (goal: at most 1.3)"
  grep -q "lost=0" "$work/a.out" || failures=$((failures + 1))
  ;;
*)
  echo "outbox_delivery: unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "$failures check(s) failed"
[ "$failures" = 0 ]
