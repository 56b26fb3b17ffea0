/*
 * Handles the return of the network path in two steps: the first lifts the helper cooldowns and
 * sets a flag, the second wakes the outbox once reconnecting has settled. The flag links them, so
 * the second does nothing unless the first has run.
 */
#include "p2p/relays/way_out_return.h"

#include "core/log.h"
#include "p2p/link/outbox_wakes.h"
#include "p2p/relays/bootstrap_lanes.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo_messenger_lib::p2p::node"};

}  // namespace

void begin_way_out_return(NodeState& state) {
  // Logged before the clear, which would make the lane count 0.
  log_info(kLog, "way out restored: reconnecting the helper nodes",
           {{"cooled_lanes", state.helpers.dial_lanes.size()},
            {"uplink_up", state.helpers.uplink_up()}});
  state.helpers.dial_lanes.clear();
  state.helpers.rows_wait_for_reconnect = true;
}

Task<void> wake_outbox_once_reconnect_settled(NodeContext& ctx) {
  HelperState& helpers = ctx.state.helpers;
  if (!helpers.rows_wait_for_reconnect)
    co_return;
  // Purged first because the check below depends on what is left in dial_pending.
  purge_bootstrap_dial_tables(ctx.state, ctx.clock.monotonic_now());
  if (!helpers.uplink_up() && !helpers.dial_pending.empty())
    co_return;  // a helper dial in flight may still bring the uplink back
  // Cleared before the awaits, so a call arriving while they are suspended returns early and does
  // not wake the outbox twice.
  helpers.rows_wait_for_reconnect = false;
  const bool uplink = helpers.uplink_up();
  co_await reset_outbox_backoff_on_network_change(
      ctx, uplink ? "way_out_restored" : "way_out_restored_without_uplink");
  co_await wake_all_pending_outbox_peers(ctx);
}

}  // namespace halvo::p2p
