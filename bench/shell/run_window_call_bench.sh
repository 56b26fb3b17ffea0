#!/usr/bin/env bash
# Runs window_call_bench.mjs between two network namespaces (needs root), with the programs of
# the build folder given as the first argument; rounds as the second (default 5).
#   bench/shell/run_window_call_bench.sh build/default 5
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
rounds="${2:-5}"
exec "$here/../../tests/netns/netns_bench.sh" --timeout 900 -- \
  "node $here/window_call_bench.mjs $build/src/app/halvo $build/src/app/ui-work $build/tests/shell/gtk_window_remote $build/tests/shell/call_audio_tool $build/bench/shell/native_call_bench $here/../../tests/app/e2e/run_gtk_e2e.sh $rounds" \
  "true"
