#!/usr/bin/env bash
# The outbox delivery benchmark: two real nodes on the namespace bench's LAN, 200 messages A to
# B one at a time (each queued once A shows the previous one delivered), 200 back to back (each
# queued once the previous one is in B's store) and bursts of 1000, each from queueing to B's
# stored row (p50, p95, messages per second), beside the primitives measured in the same run
# (the outbox insert of a sent message, a request-response round trip of our stack, the inbound
# apply). Needs root.
#   bench/p2p/run_outbox_delivery_bench.sh build/<dir>/tests/p2p/netns/node_driver
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/netns/netns_bench.sh" --lan --timeout 300 -- \
  "$here/../../tests/p2p/netns/outbox_delivery.sh bench $1" "true"
