#!/usr/bin/env bash
# The helper-relay benchmark: a node's time from start to a usable relay slot on a helper node
# (the helper-node fixture), and messages queued one at a time until each reaches the receiver's
# store, over the receiver's own address and then over its circuit route through the helper,
# in one run (BENCH_MESSAGES each, 30 by default). Needs root and the fixture's npm packages.
#   bench/p2p/run_helper_relay_bench.sh build/<dir>/tests/p2p/netns/node_driver
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/netns/netns_bench.sh" --timeout 300 -- \
  "$here/../../tests/p2p/netns/helper_relay.sh $here/../../tests/fixtures/helper_node $1 bench" \
  "true" "true" "true"
