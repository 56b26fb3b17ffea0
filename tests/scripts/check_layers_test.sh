#!/usr/bin/env bash
# scripts/check-layers on a copy of src/p2p: the tree as it is passes; one planted include per
# case passes or fails as its layers say, and a failure names the planted file, its line and
# the include line itself.
#   tests/scripts/check_layers_test.sh <source dir>
set -euo pipefail
src="$1"
check="$src/scripts/check-layers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cp -r "$src/src/p2p" "$work/p2p"
if ! out="$("$check" "$work/p2p" 2>&1)"; then
  fail "the unchanged tree is refused: $out"
fi

# folder of the planted file | the include it gets | expected result
cases=(
  "base|p2p/link/parked_work.h|refused"
  "base|p2p/node/run_loop.h|refused"
  "link|p2p/delivery/outbox_worker.h|refused"
  "delivery|p2p/webrtc/data_route.h|refused"
  "delivery|p2p/chat_restore/chat_restore_protocol.h|refused"
  "chat_restore|p2p/devices/nearby_sync.h|refused"
  "devices|p2p/presence/presence_round.h|refused"
  "presence|p2p/federation/catalog_exchange.h|refused"
  "relays|p2p/presence/presence_store.h|refused"
  "presence|p2p/mailbox/mailbox_drain.h|refused"
  "base|p2p/unknown/thing.h|refused"
  "mailbox|p2p/webrtc/signal_deposit.h|refused"
  "mailbox|p2p/node/drained_mailbox_items.h|refused"
  "webrtc|p2p/calls/call_signal_delivery.h|refused"
  "webrtc|p2p/dispatch/dial_commands.h|refused"
  "calls|p2p/node/frame_requests.h|refused"
  "dispatch|p2p/handlers/file_chunk.h|refused"
  "dispatch|p2p/events/relay_health.h|refused"
  "dispatch|p2p/node/node_commands.h|refused"
  "handlers|p2p/events/connection_events.h|refused"
  "handlers|p2p/node/drained_mailbox_items.h|refused"
  "events|p2p/node/swarm_events.h|refused"
  "link|p2p/base/node_state.h|passes"
  "delivery|p2p/link/parked_work.h|passes"
  "chat_restore|p2p/chat_restore/chat_restore_records.h|passes"
  "bridge|p2p/delivery/outbox_job.h|passes"
  "node|p2p/devices/nearby_sync.h|passes"
  "federation|p2p/presence/presence_store.h|passes"
  "webrtc|p2p/mailbox/mailbox_deposit.h|passes"
  "calls|p2p/webrtc/data_route.h|passes"
  "calls|p2p/mailbox/mailbox_hosts.h|passes"
  "federation|p2p/relays/relay_maintenance.h|passes"
  "presence|p2p/delivery/outbox_job.h|passes"
  "webrtc|p2p/mailbox/mailbox_drain.h|passes"
  "handlers|p2p/dispatch/file_chunk_commands.h|passes"
  "events|p2p/handlers/profile_exchange.h|passes"
  "events|p2p/dispatch/dial_commands.h|passes"
  "node|p2p/events/relay_health.h|passes"
  "node|p2p/dispatch/dispatch_steps.h|passes"
)
for row in "${cases[@]}"; do
  IFS='|' read -r folder include expected <<<"$row"
  planted="$work/p2p/$folder/planted_include.h"
  printf '// planted\n#pragma once\n\n#include "%s"\n' "$include" >"$planted"
  if out="$("$check" "$work/p2p" 2>&1)"; then
    [[ "$expected" == passes ]] || fail "$folder including $include passed"
  else
    if [[ "$expected" == refused ]]; then
      grep -qF "$work/p2p/$folder/planted_include.h:4: " <<<"$out" ||
        fail "$folder including $include: no file:line in: $out"
      grep -qF "#include \"$include\"" <<<"$out" ||
        fail "$folder including $include: the include line is not shown: $out"
      [[ "$(grep -c ': includes a higher layer' <<<"$out")" == 1 ]] ||
        fail "$folder including $include: other lines were named too: $out"
    else
      fail "$folder including $include was refused: $out"
    fi
  fi
  rm -f "$planted"
done

# A folder that is in no layer is named, whatever it includes.
mkdir -p "$work/p2p/newroom"
printf '#pragma once\n' >"$work/p2p/newroom/a.h"
if out="$("$check" "$work/p2p" 2>&1)"; then
  fail "a folder in no layer passed"
else
  grep -qF "newroom/a.h: the folder newroom is in no layer" <<<"$out" ||
    fail "the folder in no layer is not named: $out"
fi

((failures == 0)) || exit 1
echo "check-layers: every case as expected"
