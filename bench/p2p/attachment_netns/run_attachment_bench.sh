#!/usr/bin/env bash
# The attachment transfer benchmark in two network namespaces (root only; 77 otherwise):
#
#   bench/p2p/attachment_netns/run_attachment_bench.sh <build dir>    [HALVO_BENCH_MIB=1024]
#
# Prints ATTACHMENT and the STREAM, REQUEST, RR, DISK and STORE floors in MB/s, the RATIO of the
# first to the bare stream (the link), its ratios to the other floors and the PEAK_RSS of both
# programs (attachment_bench.py says how).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
exec "$here/../../../tests/netns/netns_bench.sh" --timeout 2400 -- \
  "python3 -u $here/attachment_bench.py $build/src/app/halvo \
$build/bench/p2p/attachment_netns/attachment_stream_driver $build/bench/storage/storage_bench" \
  "true"
