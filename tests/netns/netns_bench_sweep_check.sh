#!/bin/bash
# Checks that netns_bench.sh ends what a program started in another namespace with
# ip netns exec and left running: the orchestrating program in namespace 2 starts a long sleep
# in namespace 1, records its pid and exits; once the bench returns, that pid must be gone.
#
#   netns_bench_sweep_check.sh <netns_bench.sh>
set -u
bench="$1"
pid_file="$(mktemp)"
trap 'rm -f "$pid_file"' EXIT
"$bench" --timeout 20 -- true \
  "set -- \$NETNS_NAMES; ip netns exec \"\$1\" sh -c 'echo \$\$ > $pid_file; exec sleep 300' &
   for _ in \$(seq 50); do [ -s $pid_file ] && exit 0; sleep 0.1; done; exit 1"
code=$?
[ "$code" = 0 ] || exit "$code"
pid="$(cat "$pid_file")"
[ -n "$pid" ] || { echo "sweep check: the left-behind program never started" >&2; exit 1; }
# A killed process whose new parent has not reaped it yet is a zombie: gone all the same.
state="$(ps -o stat= -p "$pid" 2>/dev/null || true)"
if [ -n "$state" ] && [ "${state#Z}" = "$state" ]; then
  echo "sweep check: pid $pid ($state) outlived the bench" >&2
  kill -KILL "$pid"
  exit 1
fi
