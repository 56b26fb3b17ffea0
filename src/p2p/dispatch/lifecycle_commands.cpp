/*
 * Brings the node's links back when the app returns to the foreground, a round alarm fires or the
 * way out works again. The foreground return and the restored way out share one sequence, the
 * bootstrap reconnect followed by the bridge recovery, and reset their state before it so that the
 * reconnect starts from the cleared values. The alarm goes no further than the reconnect.
 */
#include "p2p/dispatch/lifecycle_commands.h"

#include "core/log.h"
#include "p2p/dispatch/return_dials.h"
#include "p2p/relays/way_out_return.h"

namespace halvo::p2p {
namespace {

const core::Logger kLog{"halvo::p2p::node"};

}  // namespace

Task<void> recover_bridge_if_unlocked(NodeContext& ctx, const DispatchSteps& steps) {
  if (!ctx.profile) {
    co_return;
  }
  // The outer test catches a failed read of the lock state, the inner one a locked profile; either
  // ends the call before any recovery.
  const auto unlocked = ctx.profile->unlocked();
  if (!unlocked || !*unlocked) {
    co_return;
  }
  co_await steps.recover_realtime_bridge(ctx);
  // The first recovery of a run with an unlocked profile follows the unlock: the accepted
  // contacts learn at once that this node is back (later calls dial nothing).
  auto dialling = dial_contacts_on_return(ctx);
  (void)co_await std::move(dialling);
}

Task<void> reconnect_and_recover_bridge(NodeContext& ctx, const DispatchSteps& steps) {
  co_await steps.reconnect_bootstrap_nodes(ctx);
  co_await recover_bridge_if_unlocked(ctx, steps);
}

Task<void> restore_way_out(NodeContext& ctx, const DispatchSteps& steps) {
  begin_way_out_return(ctx.state);
  co_await reconnect_and_recover_bridge(ctx, steps);
  co_await wake_outbox_once_reconnect_settled(ctx);
}

Task<void> open_idle_round_on_alarm(NodeContext& ctx, const DispatchSteps& steps) {
  NodeState& state = ctx.state;
  if (!state.backgrounded) {
    co_return;
  }
  log_info(kLog, "round alarm: opening idle round");
  state.reset_idle_round();
  (void)state.idle_timer_elapsed();  // finds no round and opens one now
  if (!state.helpers.uplink_up()) {
    co_await steps.reconnect_bootstrap_nodes(ctx);
  }
}

Task<void> set_backgrounded(NodeContext& ctx, const DispatchSteps& steps, bool backgrounded) {
  NodeState& state = ctx.state;
  const bool was_backgrounded = state.backgrounded;
  if (backgrounded != was_backgrounded) {
    log_info(kLog, "app lifecycle background state updated", {{"backgrounded", backgrounded}});
    state.forget_turn_routes();
  }
  state.backgrounded = backgrounded;
  // Only a change from true to false goes on: false to false, false to true and true to true end
  // here with the flag stored.
  if (!was_backgrounded || backgrounded) {
    co_return;
  }
  state.return_to_foreground();
  state.last_reconnect_at.reset();
  co_await reconnect_and_recover_bridge(ctx, steps);
}

}  // namespace halvo::p2p
