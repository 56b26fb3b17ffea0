#!/bin/bash
# A direct message between two real nodes in two network namespaces, and its read receipt back,
# run as program 1 of the namespace bench (tests/netns/netns_bench.sh), whose program 2 is
# `true`, with the private LAN (--lan): node A runs here in namespace 1 (10.213.0.11), node B
# and a third node C in namespace 2 (10.213.0.12), started with `ip netns exec`. All are
# message_driver processes over real profile folders with unlocked sessions.
#
#   direct_message.sh MESSAGE_DRIVER
#
# Checked: A knows B as a contact and posts SendDirectMessage; B answers "received", stores the
# message as inbound and raises "inbox-changed" and the notification of a new contact request
# (A is unknown to B); A's own row is "sent". C, knowing A's route but being no contact of A,
# sends A a read receipt for another of A's messages to B: A answers it and that message stays
# "sent". Then B's read receipt turns A's message "read".
set -u
driver="$1"
read -r -a names <<<"$NETNS_NAMES"
ns_b="${names[1]}"
work_name=direct-message
. "$(dirname "$0")/nodes.sh"

start_driver a 3
start_driver b 4 ip netns exec "$ns_b"
start_driver c 5 ip netns exec "$ns_b"
driver_ids "a 3" "b 4" "c 5"
ask_within a 3 "listen 10000" 15
ask_within b 4 "listen 10000" 15
driver_keys
c_key=$(last c account)
# The LAN routes: with no helper node reached (no uplink) the node's dial policy keeps only
# private routes.
a_tcp=$(address_of a 10.213.0.11 tcp)
b_tcp=$(address_of b 10.213.0.12 tcp)
if [ -z "$a_tcp" ] || [ -z "$b_tcp" ]; then
  echo "FAIL: no LAN listen addresses (A '$a_tcp', B '$b_tcp')"
  exit 1
fi

ask_within a 3 "add-contact $b_id $b_key $b_tcp" 10
ask_within c 5 "add-contact $a_id $a_key $a_tcp" 10
ask_within a 3 "send $b_id $b_key chat-ab hello from A" 45
m1=$(last a message-id)
check "B answers A's direct message \"received\"" "$work/a.out" "response received -"
ask_within b 4 "stored $m1 10000" 12
check "B stores the message as inbound, delivered" "$work/b.out" "stored $m1 inbound delivered"
ask_within b 4 "event inbox-changed 5000" 6
check_match "B raises inbox-changed" "$work/b.out" "^event inbox-changed"
check_match "B raises the notification of a new contact request from A" "$work/b.out" \
  '^notice ui-event app-notification {"kind":"invite"'
ask_within a 3 "status $m1" 5
check "A's own row of the message is sent" "$work/a.out" "status $m1 sent"

ask_within a 3 "send $b_id $b_key chat-ab second message" 45
m2=$(last a message-id)
ask_within c 5 "read-receipt $a_id $m2" 5
ask_within c 5 "receipt-answered 20000" 22
check_match "A answers the read receipt of a third peer" "$work/c.out" "^receipt-answered "
ask_within a 3 "status $m2" 5
check "a third peer's read receipt leaves A's message sent" "$work/a.out" "status $m2 sent"

ask_within b 4 "read-receipt $a_id $m1" 5
ask_within a 3 "status $m1 read 15000" 17
check "B's read receipt turns A's message read" "$work/a.out" "status $m1 read"
ask_within a 3 "status $m2" 5
check "only the message B read" "$work/a.out" "status $m2 sent"

quit_drivers "a 3" "b 4" "c 5"
for n in a b c; do sed "s/^/[$n] /" "$work/$n.out"; done
echo "$failures check(s) failed"
[ "$failures" = 0 ]
