#!/usr/bin/env bash
# From send_message on one real program to the message in the peer's chat page, over both
# programs' IPC WebSockets in two network namespaces, beside the node-only delivery benchmark
# (bench/p2p/run_outbox_delivery_bench.sh) in the same run; prints both p50s and their ratio
# (goal: the command and event layers add at most 20 %). Needs root.
#   bench/app/run_send_to_page_bench.sh build/<dir> [N]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
count="${2:-500}"
out=$(mktemp /tmp/halvo-send-to-page.XXXXXX)
trap 'rm -f "$out" "$out.node"' EXIT

"$here/../../tests/netns/netns_bench.sh" --timeout 600 -- \
  "python3 $here/send_to_page_bench.py $build/src/app/halvo $count" "true" 2>&1 |
  tee "$out" | grep -a '^\[1\] bench \|FAIL\|Error\|error' || true
"$here/../p2p/run_outbox_delivery_bench.sh" "$build/tests/p2p/netns/node_driver" >"$out.node" 2>&1
grep -a '^\[1\] bench single' "$out.node" || true

field() { sed -n "s/.*bench $1 .* $2=\([0-9.]*\).*/\1/p" "$3" | head -n1; }
page_p50=$(field send_to_page p50_ms "$out")
page_p95=$(field send_to_page p95_ms "$out")
node_p50=$(field single p50_ms "$out.node")
node_p95=$(field single p95_ms "$out.node")
if [ -z "$page_p50" ] || [ -z "$node_p50" ]; then
  echo "send-to-page bench: a run gave no figures" >&2
  exit 1
fi
echo "---- send_message to the peer's chat page, beside the node-only delivery ----"
echo "through the commands and events: p50 $page_p50 ms, p95 $page_p95 ms ($count messages)"
echo "node only (queue to stored row): p50 $node_p50 ms, p95 $node_p95 ms"
echo "p50 ratio: $(echo "$page_p50 / $node_p50" | bc -l | cut -c1-5) (goal: at most 1.2)"
