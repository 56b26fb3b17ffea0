#!/bin/bash
# The pieces of a bench on which two namespaces reach each other only through coturn, shared by
# the node and the program tests:
#
#   turn_split.sh split NAMESPACE OTHER_IP   nothing passes between NAMESPACE and OTHER_IP, and
#                                            no IPv6 leaves or enters (the namespaces' link-local
#                                            addresses would otherwise join them on the bridge);
#                                            a TCP connect is answered by the reset the output
#                                            rule makes, which the input rule lets in, so that
#                                            dials fail at once. The counter "dropped" of table
#                                            inet halvo_split counts what was stopped.
#   turn_split.sh coturn WORK IP             runs coturn (in this namespace, in the foreground)
#                                            on IP:3478 with the long-term user
#                                            halvo:relay-password of the realm relay.test, its
#                                            relays on IP ports 49160-49199 and its files in WORK.
set -u

case "${1:-}" in
split)
  ip netns exec "$2" nft -f - <<NFT
table inet halvo_split {
  counter dropped {}
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr $3 tcp flags rst accept
    ip saddr $3 counter name dropped drop
    iif != lo meta nfproto ipv6 counter name dropped drop
  }
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr $3 meta l4proto tcp counter name dropped reject with tcp reset
    ip daddr $3 counter name dropped drop
    oif != lo meta nfproto ipv6 counter name dropped drop
  }
}
NFT
  ;;
coturn)
  exec turnserver -n -v --listening-ip="$3" --relay-ip="$3" --listening-port=3478 \
    --min-port=49160 --max-port=49199 --lt-cred-mech --user=halvo:relay-password \
    --realm=relay.test --no-cli --no-tls --no-dtls --no-multicast-peers --db="$2/turndb" \
    --pidfile="$2/turnserver.pid" --log-file=stdout
  ;;
*)
  echo "usage: turn_split.sh split NAMESPACE OTHER_IP | coturn WORK IP" >&2
  exit 2
  ;;
esac
