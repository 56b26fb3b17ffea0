#!/usr/bin/env bash
# What hostile peers make one real node hold: for each attack, the node's peak RSS during it and
# its RSS once the attacker has gone (before any trim the harness asks for, and after one), each
# as a ratio to the node's resting RSS in the same run. Each attack runs in a namespace of its
# own through tests/interop/hostile/hostile_node.mjs, which also checks that an honest js-libp2p
# peer is served throughout. Needs root, node and the interop npm install
# (ctest -R libp2p_interop_npm).
#   bench/p2p/run_memory_attack_bench.sh BUILD_DIR [ATTACK ...]
# BUILD_DIR holds tests/p2p/hostile/hostile_target and hostile_peer. Attacks default to the
# four that fill memory: unread-streams, connections, unfinished-requests, window-growth.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
shift
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(unread-streams connections unfinished-requests window-growth)
target="$build/tests/p2p/hostile/hostile_target"
peer="$build/tests/p2p/hostile/hostile_peer"
interop="$here/../../tests/interop/hostile"
printf '%-22s %10s %14s %13s %13s %8s\n' attack resting_MiB peak/resting end/resting \
  trimmed/rest checks
for attack in "${attacks[@]}"; do
  out="$("$here/../../tests/netns/netns_bench.sh" --timeout 80 -- \
    "cd $interop && node --import ../polyfill.mjs hostile_node.mjs $attack $target $peer" 2>&1)"
  code=$?
  line="$(grep -o "memory $attack resting .*" <<<"$out" | tail -1)"
  if [ -z "$line" ]; then
    echo "$attack: no figures (exit $code)"
    grep -E 'FAIL' <<<"$out" | head -5
    continue
  fi
  read -r _ _ _ resting _ peak _ end _ trimmed <<<"$line"
  checks=pass
  [ "$code" = 0 ] || checks=fail
  awk -v a="$attack" -v r="$resting" -v p="$peak" -v e="$end" -v t="$trimmed" -v c="$checks" \
    'BEGIN { printf "%-22s %10.1f %14.3f %13.3f %13.3f %8s\n", a, r / 1048576, p / r, e / r, t / r, c }'
  grep -E '^\[1\] FAIL' <<<"$out" | sed 's/^/    /' | head -5
done
