# The start-up shared by the namespace tests of two node_drivers and a helper node, sourced by
# their scripts (run as program 1 of tests/netns/netns_bench.sh whose programs 2 and 3 are
# `true`): the helper H (the helper-node fixture with its mailbox) in namespace 1 (192.0.2.11),
# node A in namespace 2 (192.0.2.12), node B in namespace 3 (192.0.2.13), over real, unlocked
# profiles that hold each other as verified contacts and H as a bootstrap node (its TCP address
# and the HTTPS mailbox endpoint its record names). B is stopped and A connected to H when it
# returns. Arguments of the sourcing script: HELPER_FIXTURE_DIR NODE_DRIVER; `work_name` names
# its temporary folder; with `pair_lan` set the contacts' routes are their addresses on the
# bench's private LAN (--lan); a function `before_b_stops`, when the script defines one, runs
# once both are contacts and before B stops.
set -u

fixture="$1"
driver="$2"
read -r -a names <<<"$NETNS_NAMES"
ns_a="${names[1]}"
ns_b="${names[2]}"
. "$(dirname "$0")/nodes.sh"

start_helper h - 5 192.0.2.11
start_node a "$ns_a"
start_node b "$ns_b"

helpers_up h
h_https="/ip4/192.0.2.11/tcp/4443/wss/p2p/$h_id"
for node in a b; do node_up "$node"; done
if [ -n "${pair_lan:-}" ]; then
  pair_identities 10.213.0.12 10.213.0.13
else
  pair_identities 192.0.2.12 192.0.2.13
fi

for node in a b; do
  expect "$node stores H as a bootstrap node" "$node" add-bootstrap "$h_addr"
  expect "$node stores H's HTTPS mailbox endpoint" "$node" add-bootstrap "$h_https"
done
expect "A holds B as a contact" a add-account "$b_id" "$b_key" "$b_route"
expect "B holds A as a contact" b add-account "$a_id" "$a_key" "$a_route"
if declare -F before_b_stops >/dev/null; then
  before_b_stops
fi
expect "B stops" b stop
expect "A's reconnect is posted" a reconnect
expect "A connects to H" a connection "$h_id" 20000

# The shared end: no request refused by H, both drivers and H stopped, the drivers' and H's
# output shown on a failure; the status says whether every check passed.
finish_helper_pair() {
  if grep -q '^MAILBOX REFUSED' "$work/h.out"; then
    echo "FAIL: H refused a request: $(grep '^MAILBOX REFUSED' "$work/h.out" | head -n1)"
    failures=$((failures + 1))
  fi

  ask a quit
  ask b quit
  echo stop >&5
  verdict a b h
}
