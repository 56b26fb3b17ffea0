#!/usr/bin/env bash
# One stream's throughput between the same two network namespaces, in one run (root only; 77
# otherwise):
#   (a) our QUIC to our QUIC, (b) our TCP + Noise + Yamux to ours, (c) js-libp2p QUIC to
#   js-libp2p QUIC (@chainsafe/libp2p-quic), (d) our QUIC to js-libp2p QUIC.
#
#   bench/libp2p/quic_netns/run_quic_netns_bench.sh \
#     <build dir>/bench/libp2p/quic_netns/stream_netns_driver [MiB per transfer, 64] [rounds, 5]
#
# tests/netns/netns_bench.sh makes two namespaces on a TEST-NET bridge; this script then runs
# in the second, starts the native sink (stream_netns_driver, TCP and QUIC) and the js sink
# (tests/interop/quic/bench_peer.mjs, which needs `npm install` in that folder) in the first,
# and runs each source here in turn: <rounds> transfers on one connection, each timed from
# opening the stream to the sink's close. It prints every round, then one line per path with
# its median and the ratios of that median to (b) and to (c):
#   RESULT <path> <MB/s> vs-tcp <ratio> vs-js <ratio>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
js_dir="$repo/tests/interop/quic"

. "$here/../netns_lines.sh"

if [ "${1:-}" = --inside ]; then
  driver="$2"
  bytes=$(($3 * 1024 * 1024))
  rounds="$4"
  read -r sink_ns _ <<<"$NETNS_NAMES"
  read -r sink_ip _ <<<"$NETNS_ADDRS"
  work="$(mktemp -d)"
  sink_pid=""
  js_pid=""
  cleanup() {
    set +e
    [ -n "$sink_pid" ] && kill -TERM "$sink_pid" 2>/dev/null
    # Closing the js sink's stdin stops it.
    exec 3>&- || true
    [ -n "$js_pid" ] && wait "$js_pid" 2>/dev/null
    [ -n "$sink_pid" ] && wait "$sink_pid" 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT

  ip netns exec "$sink_ns" "$driver" sink "/ip4/$sink_ip/tcp/0" "/ip4/$sink_ip/udp/0/quic-v1" \
    >"$work/sink.out" &
  sink_pid=$!
  mkfifo "$work/js.in"
  (cd "$js_dir" && exec ip netns exec "$sink_ns" node --import ./polyfill.mjs bench_peer.mjs \
    sink "/ip4/$sink_ip/udp/0/quic-v1") <"$work/js.in" >"$work/js_sink.out" &
  js_pid=$!
  exec 3>"$work/js.in"
  tcp_addr="$(wait_line "$work/sink.out" TCP)"
  quic_addr="$(wait_line "$work/sink.out" QUIC)"
  js_addr="$(wait_line "$work/js_sink.out" QUIC 60)"
  echo "native sink: $tcp_addr and $quic_addr; js sink: $js_addr"
  echo "$rounds rounds of $bytes bytes in 64 KiB writes on one stream per round"

  js_source() {
    (cd "$js_dir" && exec node --import ./polyfill.mjs bench_peer.mjs source "$@")
  }
  # run_path NAME COMMAND...: runs one source, shows its lines, keeps its median.
  declare -A rate
  run_path() {
    local name="$1"
    shift
    "$@" | tee "$work/$name.out" | sed "s/^/$name /"
    rate[$name]="$(wait_line "$work/$name.out" MEDIAN 1)"
  }
  run_path quic-native "$driver" source "$quic_addr" "$bytes" "$rounds"
  run_path tcp-noise-yamux "$driver" source "$tcp_addr" "$bytes" "$rounds"
  run_path quic-js js_source "$js_addr" "$bytes" "$rounds"
  run_path quic-native-to-js "$driver" source "$js_addr" "$bytes" "$rounds"
  for name in quic-native tcp-noise-yamux quic-js quic-native-to-js; do
    awk -v n="$name" -v r="${rate[$name]}" -v t="${rate[tcp-noise-yamux]}" \
      -v j="${rate[quic-js]}" \
      'BEGIN { printf "RESULT %s %.1f vs-tcp %.3f vs-js %.3f\n", n, r, r / t, r / j }'
  done
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: $0 <stream_netns_driver> [MiB] [rounds]" >&2; exit 2; }
driver="$(realpath "$1")"
mib="${2:-64}"
rounds="${3:-5}"
[ -x "$driver" ] || { echo "run_quic_netns_bench: $driver is not a program" >&2; exit 2; }
[ -d "$js_dir/node_modules" ] ||
  { echo "run_quic_netns_bench: run 'npm install' in $js_dir first" >&2; exit 2; }
exec "$repo/tests/netns/netns_bench.sh" --timeout 900 -- true \
  "'$here/run_quic_netns_bench.sh' --inside '$driver' $mib $rounds"
