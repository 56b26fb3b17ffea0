#!/usr/bin/env bash
# One stream's throughput through a js-libp2p circuit relay against a direct TCP connection
# between the same two network namespaces, in one run (root only; 77 otherwise):
#
#   bench/libp2p/relay_netns/run_relay_netns_bench.sh \
#     <build dir>/bench/libp2p/relay_netns/relay_netns_driver [MiB per transfer, 64] [rounds, 3]
#
# tests/netns/netns_bench.sh makes three namespaces on a TEST-NET bridge; this script then runs
# in the third and starts the js relay (tests/interop/relay/relay_server.mjs, which needs
# `npm ci` in that folder) in the first with its per-circuit limits raised so that every round
# fits, the driver's sink in the second (listening for the direct path and reserving on the
# relay), and the driver's source here. The source prints one line per round and the medians:
#   ROUND <i> direct <MB/s> relayed <MB/s>   DIRECT <MB/s>   RELAYED <MB/s>   RATIO <r/d>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
relay_dir="$repo/tests/interop/relay"

. "$here/../netns_lines.sh"

if [ "${1:-}" = --inside ]; then
  driver="$2"
  bytes=$(($3 * 1024 * 1024))
  rounds="$4"
  read -r relay_ns sink_ns _ <<<"$NETNS_NAMES"
  read -r relay_ip sink_ip _ <<<"$NETNS_ADDRS"
  work="$(mktemp -d)"
  sink_pid=""
  relay_pid=""
  cleanup() {
    set +e
    [ -n "$sink_pid" ] && kill -TERM "$sink_pid" 2>/dev/null
    # Closing the relay's stdin stops it.
    exec 3>&- || true
    [ -n "$relay_pid" ] && wait "$relay_pid" 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT

  # The relay counts both directions of a circuit against one data limit; every round's bytes
  # plus the framing and the acknowledgements must fit in it, and all rounds in its duration.
  limit=$((bytes * rounds * 2 + 64 * 1024 * 1024))
  mkfifo "$work/relay.in"
  (cd "$relay_dir" && exec ip netns exec "$relay_ns" node --import ./polyfill.mjs \
    relay_server.mjs "/ip4/$relay_ip/tcp/0" --data-limit "$limit" --duration-limit 600000) \
    <"$work/relay.in" >"$work/relay.out" &
  relay_pid=$!
  exec 3>"$work/relay.in"
  relay_addr="$(wait_line "$work/relay.out" RELAY)"

  ip netns exec "$sink_ns" "$driver" sink "/ip4/$sink_ip/tcp/0" "$relay_addr" >"$work/sink.out" &
  sink_pid=$!
  direct="$(wait_line "$work/sink.out" DIRECT)"
  circuit="$(wait_line "$work/sink.out" CIRCUIT)"

  echo "relay $relay_addr (data limit $limit bytes per circuit)"
  echo "direct $direct"
  echo "circuit $circuit"
  echo "$rounds rounds of $bytes bytes in 64 KiB writes on one Yamux stream"
  "$driver" source "$direct" "$circuit" "$bytes" "$rounds"
  exit $?
fi

[ $# -ge 1 ] || { echo "usage: $0 <relay_netns_driver> [MiB] [rounds]" >&2; exit 2; }
driver="$(realpath "$1")"
mib="${2:-64}"
rounds="${3:-3}"
[ -x "$driver" ] || { echo "run_relay_netns_bench: $driver is not a program" >&2; exit 2; }
[ -d "$relay_dir/node_modules" ] ||
  { echo "run_relay_netns_bench: run 'npm ci' in $relay_dir first" >&2; exit 2; }
exec "$repo/tests/netns/netns_bench.sh" --timeout 900 -- true true \
  "'$here/run_relay_netns_bench.sh' --inside '$driver' $mib $rounds"
