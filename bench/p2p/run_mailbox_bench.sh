#!/usr/bin/env bash
# The mailbox delivery benchmark: the helper-node fixture and two real nodes in namespaces; in
# one run a direct delivery (the baseline), the offline-to-delivered time (B starts, the message
# is in B's store) of messages deposited at the helper while B was stopped, and B's drain of
# 1000 queued messages in messages per second. Needs root and the fixture's npm install
# (ctest -R helper_node_npm_ci).
#   bench/p2p/run_mailbox_bench.sh build/<dir>/tests/p2p/netns/node_driver
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/netns/netns_bench.sh" --lan --timeout 900 -- \
  "$here/../../tests/p2p/netns/mailbox_offline.sh $here/../../tests/fixtures/helper_node $1 bench" \
  "true" "true"
