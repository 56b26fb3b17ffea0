// The work of each tick of the run loop's five interval timers (base/interval_timers.h), with
// the background-idle pacing that thins that work out while the application is in the
// background.
//
// Threading: the timers and the tick bodies belong to the node strand.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "p2p/base/context.h"
#include "p2p/base/interval_timers.h"
#include "p2p/node/steps.h"

namespace halvo::p2p {

// The pacing stamp rule: while backgrounded, a step whose stamp is younger than `spacing`
// (whole seconds) is skipped and the stamp kept; otherwise the stamp is set to now and the step
// runs. Not backgrounded, it always runs.
[[nodiscard]] bool pace(std::optional<Instant>& stamp, std::chrono::seconds spacing,
                        bool backgrounded, Instant now);

// Background idle now: NodeState's answer given whether outbox work is due.
Task<bool> compute_idle(NodeContext& ctx, const NodeSteps& steps);

// The work of each tick.
Task<void> on_watchdog_tick(NodeContext& ctx, const NodeSteps& steps);
Task<void> on_bridge_tick(NodeContext& ctx, const NodeSteps& steps);
Task<void> on_maintenance_tick(NodeContext& ctx, const NodeSteps& steps);
Task<void> on_mailbox_tick(NodeContext& ctx, const NodeSteps& steps);
Task<void> on_relay_tick(NodeContext& ctx, const NodeSteps& steps);

// The clock-skew part of the watchdog: warns and raises "clock-skew-warning" with the offset
// in seconds when the check answers with one.
void check_clock_skew(NodeContext& ctx);

}  // namespace halvo::p2p
