#!/bin/bash
# Network-namespace bench: starts one program per namespace on a bridge with TEST-NET
# addresses (they count as public to the node's address rules), optionally on a second bridge
# as a private LAN, waits for all of them and always removes every namespace, veth and bridge
# it made, also on failure, timeout or interrupt. No namespace gets a default route, so nothing
# can leave the machine.
#
#   netns_bench.sh [--lan] [--timeout SECONDS] -- 'COMMAND 1' 'COMMAND 2' ...
#
# Program i (from 1) runs in namespace "<tag>-i" with the environment
#   NETNS_INDEX=i  NETNS_ADDR=192.0.2.(10+i)  NETNS_LAN_ADDR=10.213.0.(10+i) (with --lan)
#   NETNS_ADDRS="192.0.2.11 192.0.2.12 ..." (every namespace's public address)
#   NETNS_NAMES="<tag>-1 <tag>-2 ..." (every namespace's name, in the same order)
# and its output goes to stderr prefixed by "[i]". The exit code is 0 when every program
# exited 0, else the first failing code; 77 when namespaces cannot be made (not root).
#
# One program may orchestrate the others: it starts them itself with
# `ip netns exec <name> ...` in namespaces whose own program is `true` (which exits at once and
# leaves the namespace empty). Whatever still runs in a namespace at the end is killed before
# the namespace goes, so nothing started that way outlives the bench.
set -u

lan=0
limit=60
while [ $# -gt 0 ]; do
  case "$1" in
    --lan) lan=1; shift ;;
    --timeout) limit="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "netns_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -ge 1 ] || { echo "netns_bench: no program given" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "netns_bench: needs root for ip netns; skipped" >&2; exit 77; }

. "$(dirname "$0")/kill_in_namespaces.sh"

tag="hlv$$"
pub="${tag}p"
priv="${tag}l"
count=$#
pids=()

teardown() {
  for pid in "${pids[@]:-}"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  done
  # What runs in a namespace but is not our child (started there by a program with
  # ip netns exec) gets TERM, a moment, then KILL, and only then do we wait for the pipes.
  local i all=()
  for i in $(seq 1 "$count"); do all+=("${tag}-$i"); done
  kill_in_namespaces "${all[@]}"
  wait 2>/dev/null
  for i in $(seq 1 "$count"); do
    ip netns del "${tag}-$i" 2>/dev/null
    ip link del "${tag}v$i" 2>/dev/null
    ip link del "${tag}w$i" 2>/dev/null
  done
  ip link del "$pub" 2>/dev/null
  ip link del "$priv" 2>/dev/null
}
trap teardown EXIT
trap 'exit 130' INT TERM

ip link add "$pub" type bridge || exit 77
ip link set "$pub" up
if [ "$lan" = 1 ]; then
  ip link add "$priv" type bridge && ip link set "$priv" up || exit 1
fi

addrs=""
for i in $(seq 1 "$count"); do addrs="$addrs 192.0.2.$((10 + i))"; done
addrs="${addrs# }"
names=""
for i in $(seq 1 "$count"); do names="$names ${tag}-$i"; done
names="${names# }"

for i in $(seq 1 "$count"); do
  ns="${tag}-$i"
  ip netns add "$ns" || exit 1
  ip -n "$ns" link set lo up
  ip link add "${tag}v$i" type veth peer name eth0 netns "$ns" || exit 1
  ip link set "${tag}v$i" master "$pub" up
  ip -n "$ns" addr add "192.0.2.$((10 + i))/24" dev eth0
  ip -n "$ns" link set eth0 up multicast on
  if [ "$lan" = 1 ]; then
    ip link add "${tag}w$i" type veth peer name lan0 netns "$ns" || exit 1
    ip link set "${tag}w$i" master "$priv" up
    ip -n "$ns" addr add "10.213.0.$((10 + i))/24" dev lan0
    ip -n "$ns" link set lan0 up multicast on
  fi
  # Multicast (mDNS) stays on the public bridge.
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
done

i=0
for program in "$@"; do
  i=$((i + 1))
  lan_addr=""
  [ "$lan" = 1 ] && lan_addr="10.213.0.$((10 + i))"
  ( NETNS_INDEX=$i NETNS_ADDR="192.0.2.$((10 + i))" NETNS_LAN_ADDR="$lan_addr" \
      NETNS_ADDRS="$addrs" NETNS_NAMES="$names" \
      exec ip netns exec "${tag}-$i" timeout "$limit" bash -c "$program" ) \
      > >(sed "s/^/[$i] /" >&2) 2>&1 &
  pids+=($!)
done

status=0
for pid in "${pids[@]}"; do
  wait "$pid"
  code=$?
  [ "$status" = 0 ] && [ "$code" != 0 ] && status=$code
done
pids=()
exit "$status"
