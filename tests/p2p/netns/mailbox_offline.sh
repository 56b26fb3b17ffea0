#!/bin/bash
# Offline delivery through a helper node's mailbox, run as program 1 of tests/netns/netns_bench.sh
# whose programs 2 and 3 are `true`: the helper H (the helper-node fixture with its mailbox) in
# namespace 1 (192.0.2.11), node A in namespace 2 (192.0.2.12), node B in namespace 3
# (192.0.2.13). A and B are node_driver processes over real, unlocked profiles that hold each
# other as verified contacts and H as a bootstrap node (its TCP address and the HTTPS mailbox
# endpoint its record names).
#
#   mailbox_offline.sh HELPER_FIXTURE_DIR NODE_DRIVER [bench]
#
# With "bench" (bench/p2p/run_mailbox_bench.sh, not a CTest test) it measures instead, in one
# run: a direct delivery A to B while both run (bench-single, queue to B's stored row); the
# offline-to-delivered time of 5 messages (each deposited at H while B is stopped, from B's
# start to the message in B's store); and B's drain of 1000 messages queued at H while it was
# stopped, in messages per second from B's start to the last one stored.
#
# Checked: A queues a message for B while B is stopped; the ladder finds no live route and
# deposits it at H, and A's row waits as "mailbox_wait"; B starts, drains H, stores the message
# and raises inbox-changed, and deposits a signed delivery receipt for A at H (H checks the
# receipt's signature itself); A drains the receipt and its row turns "delivered".
mode="${3:-check}"
work_name=mailbox-offline
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# until_stored N SECONDS: B's store holds at least N inbound messages within SECONDS.
until_stored() {
  local end=$(($(date +%s) + $2)) n
  while [ "$(date +%s)" -le "$end" ]; do
    ask b message-count inbound
    n=$(sed -n 's/^message-count \([0-9]*\) .*/\1/p' "$work/b.out" | tail -n1)
    [ "${n:-0}" -ge "$1" ] && return 0
    sleep 0.02
  done
  return 1
}
if [ "$mode" = bench ]; then
  pair_lan=1
  before_b_stops() {
    ask a bench-single "$b_id" 20 "$work/b"
    direct=$(sed -n 's/^bench single .*p50_ms=\([0-9.]*\).*/\1/p' "$work/a.out" | tail -n1)
    expect "B stops" b stop
    expect "A's reconnect is posted" a reconnect
    expect "A connects to H" a connection "$h_id" 20000
    stored=$(sed -n 's/^message-count \([0-9]*\) .*/\1/p' "$work/b.out" | tail -n1)
    stored=${stored:-20}
    times=()
    for round in 1 2 3 4 5; do
      expect "A queues offline message $round" a queue "$b_id" "offline $round"
      msg=$(sed -n 's/^queued //p' "$work/a.out" | tail -n1)
      expect "offline message $round waits at H" a outbox-wait "$msg" mailbox_wait 60000
      start=$(now_ms)
      printf 'start\nreconnect\n' >&4
      stored=$((stored + 1))
      if until_stored "$stored" 60; then
        times+=($(($(now_ms) - start)))
      else
        echo "FAIL: offline message $round never reached B's store"
        failures=$((failures + 1))
      fi
      expect "B stops" b stop
    done
    expect "A queues 1000 messages for B" a queue-burst "$b_id" 1000
    expect "the 1000 wait at H" a outbox-reach mailbox_wait 1000 300000
    start=$(now_ms)
    printf 'start\nreconnect\n' >&4
    if until_stored $((stored + 1000)) 300; then
      drain_ms=$(($(now_ms) - start))
    else
      echo "FAIL: B's drain of 1000 messages did not finish"
      failures=$((failures + 1))
      drain_ms=0
    fi
    ask a quit
    ask b quit
    echo stop >&5
    offline=$(printf '%s\n' "${times[@]:-0}" | sort -n | sed -n 3p)
    echo "---- mailbox delivery over the namespace bridge ----"
    echo "bench mailbox direct p50_ms=$direct (A to B while both run, baseline)"
    echo "bench mailbox offline_to_delivered n=${#times[@]} median_ms=${offline:-} all_ms=${times[*]:-}"
    [ -n "$direct" ] && [ -n "$offline" ] &&
      echo "bench mailbox offline/direct ratio=$(echo "$offline / $direct" | bc -l | cut -c1-6)"
    [ "$drain_ms" -gt 0 ] &&
      echo "bench mailbox drain n=1000 ms=$drain_ms msgs_per_s=$(echo "1000000 / $drain_ms" | bc -l | cut -c1-7)"
    # What H saw: its deposits, the repeated ones it held once, and B's gets (one per answer).
    echo "bench mailbox host puts=$(grep -c '^MAILBOX PUT' "$work/h.out")" \
      "replaced=$(grep -c '^MAILBOX REPLACED' "$work/h.out")" \
      "b_gets=$(grep -c "^MAILBOX GET $b_id " "$work/h.out")"
    verdict a b h
    exit
  }
fi
. "$(dirname "$0")/helper_mailbox_pair.sh"

expect "A queues a message for B" a queue "$b_id" kept for you by the mailbox
msg=$(sed -n 's/^queued //p' "$work/a.out" | tail -n1)
expect "A's row waits for B's receipt" a outbox-wait "$msg" mailbox_wait 60000
expect_line "H stored the message for B" "$work/h.out" "^MAILBOX PUT message $b_id $msg" 10

printf 'start\nreconnect\n' >&4
expect "B connects to H" b connection "$h_id" 20000
expect "B raised inbox-changed" b event inbox-changed 60000
ask b message-count inbound
check_match "B holds the message once" "$work/b.out" "^message-count 1 1$"
expect_line "B drained the item from H" "$work/h.out" "^MAILBOX GET $b_id [1-9]" 5
expect_line "H took B's signed receipt for A" "$work/h.out" "^MAILBOX PUT message $a_id $msg" 30
expect "A's row turns delivered on the drained receipt" a outbox-wait "$msg" delivered 60000
finish_helper_pair
