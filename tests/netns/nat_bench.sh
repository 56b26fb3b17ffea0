#!/bin/bash
# NAT bench: two hosts, each behind its own NAT router, and two public namespaces (a server and a
# public host) on one public bridge. Runs one driver command in the calling namespace, which
# starts the participants itself with `ip netns exec`, and always removes every namespace, veth
# and bridge it made, also on failure, timeout or interrupt. Nothing has a default route out of
# the bench, so nothing can leave the machine.
#
#   nat_bench.sh [--timeout SECONDS] [--cone-b] -- 'DRIVER COMMAND'
#
# The public side is IPv6 in the documentation prefix 3fff::/20 (RFC 9637): js-libp2p counts the
# IPv4 TEST-NET ranges as private and will not punch to or dial back to them. The hosts sit in
# unique-local nets behind the routers, which masquerade to their public address (Linux keeps the
# source port when it is free) and drop what arrives unasked (a port-restricted NAT: only replies
# to the exact address and port a host sent to get in). With --cone-b, router B also lets in
# packets from an address host B has sent to, to the port host B sent from (address-restricted
# filtering, RFC 4787 section 5), as many home routers do.
#
# The driver gets NAT_SERVER_NS, NAT_PUBLIC_NS, NAT_A_NS, NAT_B_NS (namespace names) and
# NAT_SERVER_ADDR, NAT_PUBLIC_ADDR, NAT_A_ADDR, NAT_B_ADDR, NAT_A_PUBLIC, NAT_B_PUBLIC (addresses;
# the two _PUBLIC ones are the routers' public sides). Exit code: the driver's; 77 when
# namespaces cannot be made (not root).
set -u

limit=90
cone_b=0
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) limit="$2"; shift 2 ;;
    --cone-b) cone_b=1; shift ;;
    --) shift; break ;;
    *) echo "nat_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { echo "nat_bench: give one driver command" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "nat_bench: needs root for ip netns; skipped" >&2; exit 77; }
command -v nft > /dev/null || { echo "nat_bench: nft missing; skipped" >&2; exit 77; }

. "$(dirname "$0")/kill_in_namespaces.sh"

tag="hnat$$"
bridge="${tag}p"
names=(srv pub ra rb ha hb)
driver=""

teardown() {
  [ -n "$driver" ] && kill -TERM "$driver" 2>/dev/null
  local n all=()
  for n in "${names[@]}"; do all+=("${tag}-$n"); done
  kill_in_namespaces "${all[@]}"
  wait 2>/dev/null
  for n in "${names[@]}"; do ip netns del "${tag}-$n" 2>/dev/null; done
  for n in srv pub ra rb ha hb; do ip link del "${tag}$n" 2>/dev/null; done
  ip link del "$bridge" 2>/dev/null
}
trap teardown EXIT
trap 'exit 130' INT TERM

ns() { echo "${tag}-$1"; }
# nodad: the addresses are usable at once instead of after duplicate detection.
addr() { ip -n "$(ns "$1")" -6 addr add "$2" dev "$3" nodad; }

ip link add "$bridge" type bridge || exit 77
ip link set "$bridge" up
for n in "${names[@]}"; do
  ip netns add "$(ns "$n")" || exit 1
  ip -n "$(ns "$n")" link set lo up
done

# Public side: the server, the public host and the routers' outer legs on the bridge.
public_leg() {
  ip link add "${tag}$1" type veth peer name eth0 netns "$(ns "$1")" || exit 1
  ip link set "${tag}$1" master "$bridge" up
  addr "$1" "$2/64" eth0
  ip -n "$(ns "$1")" link set eth0 up
}
public_leg srv 3fff:0:0:1::11
public_leg pub 3fff:0:0:1::14
public_leg ra 3fff:0:0:1::12
public_leg rb 3fff:0:0:1::13

# Private side: each host on a veth to its router, the router its default route.
private_leg() { # host router net
  ip link add "${tag}$1" type veth peer name lan0 netns "$(ns "$2")" || exit 1
  ip link set "${tag}$1" netns "$(ns "$1")"
  ip -n "$(ns "$1")" link set "${tag}$1" name eth0
  addr "$1" "$3::2/64" eth0
  addr "$2" "$3::1/64" lan0
  ip -n "$(ns "$1")" link set eth0 up
  ip -n "$(ns "$2")" link set lan0 up
  ip -n "$(ns "$1")" -6 route add default via "$3::1"
  ip netns exec "$(ns "$2")" sysctl -qw net.ipv6.conf.all.forwarding=1
}
private_leg ha ra fd00:a
private_leg hb rb fd00:b

# The router rules. Unasked packets to the router itself are dropped rather than answered with
# a reset, so a hole-punch SYN that arrives before the peer's own SYN went out is retried by
# the sender's TCP instead of killing its connection attempt.
nat_rules() { # router public-address cone
  local cone_rules=""
  if [ "$3" = 1 ]; then
    cone_rules="
  set sent_to { type ipv6_addr . inet_proto . inet_service; flags timeout; }
  chain remember {
    type filter hook forward priority filter; policy accept;
    oifname \"eth0\" meta l4proto { tcp, udp } update @sent_to { ip6 daddr . meta l4proto . th sport timeout 60s }
  }
  chain let_in {
    type nat hook prerouting priority dstnat; policy accept;
    iifname \"eth0\" meta l4proto { tcp, udp } ip6 saddr . meta l4proto . th dport @sent_to dnat to $4
  }"
  fi
  nft -f - <<NFT
table ip6 nat_bench {$cone_rules
  chain out {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "eth0" masquerade
  }
  chain guard {
    type filter hook forward priority filter + 10; policy drop;
    iifname "lan0" accept
    ct state established,related accept
    ct status dnat accept
  }
  chain inbound {
    type filter hook input priority filter; policy accept;
    iifname "eth0" ct state established,related accept
    iifname "eth0" meta l4proto ipv6-icmp accept
    iifname "eth0" drop
  }
}
NFT
}
ip netns exec "$(ns ra)" bash -c "$(declare -f nat_rules); nat_rules ra 3fff:0:0:1::12 0" || exit 1
ip netns exec "$(ns rb)" bash -c "$(declare -f nat_rules); nat_rules rb 3fff:0:0:1::13 $cone_b fd00:b::2" || exit 1

export NAT_SERVER_NS="$(ns srv)" NAT_PUBLIC_NS="$(ns pub)" NAT_A_NS="$(ns ha)" NAT_B_NS="$(ns hb)"
export NAT_SERVER_ADDR=3fff:0:0:1::11 NAT_PUBLIC_ADDR=3fff:0:0:1::14
export NAT_A_ADDR=fd00:a::2 NAT_B_ADDR=fd00:b::2
export NAT_A_PUBLIC=3fff:0:0:1::12 NAT_B_PUBLIC=3fff:0:0:1::13
timeout "$limit" bash -c "$1" &
driver=$!
wait "$driver"
status=$?
driver=""
exit "$status"
