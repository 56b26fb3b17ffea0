#!/usr/bin/env bash
# Runs the start-up benchmark under a private X server and D-Bus session:
#   bench/app/run_startup_bench.sh build/<dir>/bench/app/app_bench [benchmark flags]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/app/e2e/run_gtk_e2e.sh" "$@"
