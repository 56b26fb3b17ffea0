#!/usr/bin/env bash
# From send_message on one real program to the message in the peer's chat page, over both
# programs' IPC WebSockets in two network namespaces, beside the node-only delivery benchmark
# (bench/p2p/run_outbox_delivery_bench.sh) in the same run, in ROUNDS rounds that take turns.
# Each round prints the page line's p50 over the sum of the node-only primitives (the outbox
# insert of a sent message, a request-response round trip of our stack, the inbound apply on a
# connection it opens; goal: at most 1.3) and over the node-only single-message p50; the last
# line gives min, median and max of both over the rounds. Needs root.
#   bench/app/run_send_to_page_bench.sh build/<dir> [N] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
count="${2:-500}"
rounds="${3:-3}"
out=$(mktemp /tmp/halvo-send-to-page.XXXXXX)
trap 'rm -f "$out" "$out.node"' EXIT

field() { sed -n "s/.*bench $1 .* $2=\([0-9.]*\).*/\1/p" "$3" | head -n1; }
# spread VALUES...: "min median max" of the values.
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%s %s %s", v[1], v[int((NR+1)/2)], v[NR]}'; }

to_sum=()
to_node=()
for ((round = 1; round <= rounds; round++)); do
  "$here/../../tests/netns/netns_bench.sh" --timeout 600 -- \
    "python3 $here/send_to_page_bench.py $build/src/app/halvo $count" "true" >"$out" 2>&1 || true
  "$here/../p2p/run_outbox_delivery_bench.sh" "$build/tests/p2p/netns/node_driver" >"$out.node" 2>&1 ||
    true
  page_p50=$(field send_to_page p50_ms "$out")
  page_p95=$(field send_to_page p95_ms "$out")
  answer_p50=$(field send_to_page answer_p50_ms "$out")
  event_p50=$(field send_to_page event_p50_ms "$out")
  page_read_p50=$(field send_to_page page_p50_ms "$out")
  node_p50=$(field single p50_ms "$out.node")
  insert=$(sed -n 's/.*bench primitive outbox_insert p50_ms=\([0-9.]*\).*/\1/p' "$out.node" | head -n1)
  rr=$(sed -n 's/.*bench primitive request_response p50_ms=\([0-9.]*\).*/\1/p' "$out.node" | head -n1)
  apply=$(sed -n 's/.*bench primitive inbound_apply p50_ms=\([0-9.]*\).*/\1/p' "$out.node" | head -n1)
  if [ -z "$page_p50" ] || [ -z "$node_p50" ] || [ -z "$insert" ] || [ -z "$rr" ] ||
    [ -z "$apply" ]; then
    echo "send-to-page bench: round $round gave no figures" >&2
    grep -a 'FAIL\|Error\|error' "$out" "$out.node" | head -n 20 >&2 || true
    exit 1
  fi
  sum=$(echo "$insert + $rr + $apply" | bc -l)
  of_sum=$(echo "$page_p50 / $sum" | bc -l | cut -c1-5)
  of_node=$(echo "$page_p50 / $node_p50" | bc -l | cut -c1-5)
  to_sum+=("$of_sum")
  to_node+=("$of_node")
  echo "round $round (load $(cut -d' ' -f1 /proc/loadavg)): send_to_page p50 $page_p50 ms" \
    "(p95 $page_p95, answer $answer_p50, event $event_p50, page $page_read_p50; $count messages);" \
    "node-only single p50 $node_p50 ms; primitives $insert + $rr + $apply = $sum ms;" \
    "p50 / primitives $of_sum, p50 / node-only p50 $of_node"
done
echo "---- send_message to the peer's chat page: min median max over $rounds rounds ----"
echo "p50 of the sum of the node-only primitives: $(spread "${to_sum[@]}") (goal: at most 1.3)"
echo "p50 of the node-only single-message p50: $(spread "${to_node[@]}")"
