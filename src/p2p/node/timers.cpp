#include "p2p/node/timers.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "p2p/relays/way_out_return.h"

namespace halvo::p2p {

namespace {

const core::Logger kLog{"halvo::p2p::node::timers"};

using std::chrono::duration_cast;
using std::chrono::seconds;

bool whole_seconds_below(const std::optional<Instant>& stamp, seconds limit, Instant now) {
  return stamp && duration_cast<seconds>(now - *stamp) < limit;
}

}  // namespace

bool pace(std::optional<Instant>& stamp, seconds spacing, bool backgrounded, Instant now) {
  if (backgrounded && whole_seconds_below(stamp, spacing, now))
    return false;
  stamp = now;
  return true;
}

Task<bool> compute_idle(NodeContext& ctx, const NodeSteps& steps) {
  const bool due = co_await steps.has_due_outbox_work(ctx);
  co_return ctx.state.idle_round_due(due);
}

void check_clock_skew(NodeContext& ctx) {
  const std::optional<std::int64_t> offset = ctx.clock_skew.clock_skew_check();
  if (!offset)
    return;
  log_warn(kLog, "local clock skewed against node median; notifying UI",
           {{"offset_seconds", *offset}});
  if (ctx.ui_events)
    ctx.ui_events("clock-skew-warning", std::to_string(*offset));
}

Task<void> on_watchdog_tick(NodeContext& ctx, const NodeSteps& steps) {
  NodeState& state = ctx.state;
  // A helper dial that never reported its end is dropped here at the latest, and the rows a
  // return of the way out held back for it go.
  co_await wake_outbox_once_reconnect_settled(ctx);
  const bool idle = co_await compute_idle(ctx, steps);
  if (idle) {
    // Inside an open idle round only the reconnect runs; never the Kademlia refresh.
    const bool open = state.idle_timer_elapsed();
    if (open && !state.helpers.uplink_up())
      co_await steps.reconnect_bootstrap_nodes(ctx);
  } else {
    const Instant now = ctx.clock.monotonic_now();
    if (pace(state.last_reconnect_at, kBootstrapReconnectSpacing, state.backgrounded, now) &&
        !state.helpers.uplink_up()) {
      co_await steps.reconnect_bootstrap_nodes(ctx);
    }
    const Instant after = ctx.clock.monotonic_now();
    if (!whole_seconds_below(state.last_kad_refresh_at, kKadRefreshSpacing, after)) {
      state.last_kad_refresh_at = after;
      co_await steps.start_kad_refresh(ctx);
    }
  }
  // Whatever the pacing, every tick checks the clock.
  check_clock_skew(ctx);
}

Task<void> on_bridge_tick(NodeContext& ctx, const NodeSteps& steps) {
  // A poisoned runtime lock or a locked profile: no session to register with.
  core::Result<bool> unlocked = ctx.profile ? ctx.profile->unlocked() : core::Result<bool>(false);
  if (!unlocked || !*unlocked)
    co_return;
  const bool idle = co_await compute_idle(ctx, steps);
  if (idle && !ctx.state.idle_timer_elapsed()) {
    log_trace(kLog, "realtime bridge refresh skipped by background idle pacing");
    co_return;
  }
  co_await steps.recover_realtime_bridge(ctx);
}

Task<void> on_maintenance_tick(NodeContext& ctx, const NodeSteps& steps) {
  NodeState& state = ctx.state;
  co_await steps.sweep_expired_calls(ctx);
  co_await steps.prune_webrtc_sessions(ctx);
  const bool idle = co_await compute_idle(ctx, steps);
  if (idle) {
    const bool open = state.idle_timer_elapsed();
    if (state.deep_sleep_allowed())
      co_await steps.enter_deep_sleep(ctx);
    if (!open)
      co_return;
  } else if (!pace(state.last_presence_round_at, kPresenceRoundSpacing, state.backgrounded,
                   ctx.clock.monotonic_now())) {
    co_return;
  }
  co_await steps.publish_presence(ctx, false);
  co_await steps.probe_presence(ctx);
  co_await steps.https_presence_fallback(ctx);
  co_await steps.drain_mailboxes(ctx, true, false);
  co_await steps.unpark_outbox_over_webrtc(ctx);
}

Task<void> on_mailbox_tick(NodeContext& ctx, const NodeSteps& steps) {
  // A poisoned lock counts as no call.
  const core::Result<bool> call = ctx.profile ? ctx.profile->in_call() : core::Result<bool>(false);
  const bool in_call = call.value_or(false);
  co_await steps.drain_mailboxes(ctx, in_call, in_call);
}

Task<void> on_relay_tick(NodeContext& ctx, const NodeSteps& steps) {
  NodeState& state = ctx.state;
  const bool idle = co_await compute_idle(ctx, steps);
  if (idle) {
    if (!state.idle_timer_elapsed())
      co_return;
  } else if (!pace(state.last_relay_round_at, kRelayRoundSpacing, state.backgrounded,
                   ctx.clock.monotonic_now())) {
    co_return;
  }
  co_await steps.maintain_relay_reservations(ctx, false, idle);
}

}  // namespace halvo::p2p
