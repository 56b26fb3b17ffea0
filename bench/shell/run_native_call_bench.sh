#!/usr/bin/env bash
# Runs native_call_bench (path as the first argument, rounds as the second) in a network
# namespace of its own, as the call tests do.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/shell/calls/run_in_own_netns.sh" "$@"
