#!/usr/bin/env bash
# The WebRTC data route benchmark, one run: two real nodes in namespaces on TEST-NET with an open
# data channel; p50 latency of small direct messages over the channel beside the libp2p direct
# route, and 64 MiB of 512 KiB attachment chunks over the channel in MiB/s, beside the raw
# data-channel throughput of our stack on loopback (the webrtc benchmark) in the same run.
# Needs root.
#   bench/p2p/run_webrtc_data_route_bench.sh build/<dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
"$here/../../tests/netns/netns_bench.sh" --timeout 400 -- \
  "$here/../../tests/p2p/netns/webrtc_data_route.sh $build/tests/p2p/netns/message_driver bench" \
  "true" 2>&1 | grep -E "^\[1\] (latency|chunks)|FAIL|check\(s\) failed" || true
"$build/bench/webrtc/webrtc_bench" --benchmark_filter=BM_OurDataChannelLoopback
