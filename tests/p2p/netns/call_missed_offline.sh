#!/bin/bash
# A voice call to a contact that is offline, run as program 1 of tests/netns/netns_bench.sh whose
# programs 2 and 3 are `true`: the helper H (the helper-node fixture with its mailbox) in
# namespace 1 (192.0.2.11), node A in namespace 2 (192.0.2.12), node B in namespace 3
# (192.0.2.13). A and B are node_driver processes over real, unlocked profiles that hold each
# other as verified contacts and H as a bootstrap node (its TCP address and the HTTPS mailbox
# endpoint its record names).
#
#   call_missed_offline.sh HELPER_FIXTURE_DIR NODE_DRIVER
#
# Checked: A offers a call to B while B is stopped; no route reaches B, the offer goes to B's
# live-call mailbox at H and A hears no acknowledgement; B starts after the offer's 30 s
# lifetime, drains H, and shows the call as a missed inbound call ("call-state-changed" with the
# call's "no_answer" row) instead of ringing.
work_name=call-missed
. "$(dirname "$0")/helper_mailbox_pair.sh"

# A takes H as a mailbox host once identify has shown it serves the mailbox protocol; its first
# drain of H says so. Before that the offer would go to another stored helper.
expect_line "A drains H" "$work/h.out" "^MAILBOX GET $a_id " 20
expect "A offers a call to B" a call-offer "$b_id"
call_id=$(sed -n 's/^call-offer \([0-9a-f-]*\) .*/\1/p' "$work/a.out" | tail -n1)
check_match "A's offer is not acknowledged" "$work/a.out" "^call-offer $call_id [^a]"
expect_line "H keeps the live offer for B" "$work/h.out" "^MAILBOX PUT message $b_id $call_id" 10
# The offer must be past its 30 s lifetime when B drains it: a live offer that old does not
# ring, it is a missed call.
sleep 32

printf 'start\nreconnect\n' >&4
expect "B connects to H" b connection "$h_id" 20000
expect "B shows the missed call" b ui-event call-state-changed "$call_id" 60000
check_match "the missed call is an inbound no_answer row" "$work/b.out" \
  "^ui-event call-state-changed .*\"ended\":{\"call_id\":\"$call_id\".*\"direction\":\"inbound\".*\"end_reason\":\"no_answer\""
expect_line "B drained the item from H" "$work/h.out" "^MAILBOX GET $b_id [1-9]" 5
finish_helper_pair
