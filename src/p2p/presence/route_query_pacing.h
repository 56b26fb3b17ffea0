// The pacing of route queries on the node state: per-target back-off after a miss, the short
// and idle success windows, the helper cool-downs and spacing, and the cached signed presence
// a route-query answer may hand on. Node task only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "p2p/base/node_state.h"
#include "records/route_query.h"

namespace halvo::p2p {

inline constexpr std::chrono::seconds kRouteQueryMissBackoff{60};
inline constexpr std::chrono::seconds kRouteQueryHelperCooldown{60};
inline constexpr std::chrono::seconds kRouteQueryHelperSpacing{2};
inline constexpr std::chrono::seconds kRouteSuccessRecent{10};
inline constexpr std::chrono::seconds kRouteSuccessIdle{300};
inline constexpr std::chrono::seconds kRouteQueryMaxAhead{30};
inline constexpr std::chrono::seconds kRouteQueryMaxAge{300};

// Sets the target's 60 s back-off unless a query for it is still pending.
void note_route_query_miss(NodeState& state, const PeerId& target);
[[nodiscard]] bool route_query_target_ready(NodeState& state, const PeerId& target);
// False inside the 10 s success window; without due outbox work also inside the 300 s one.
[[nodiscard]] bool route_query_cooldown(NodeState& state, const PeerId& target,
                                        bool has_due_outbox_work);
// route_query_cooldown, then opens the success windows; returns whether the answer was fresh.
bool note_route_query_success(NodeState& state, const PeerId& target, bool has_due_outbox_work);
// A pending query (any purpose) asks about the target / is waiting on the helper.
[[nodiscard]] bool route_query_pending_for(NodeState& state, const PeerId& target,
                                           std::optional<RouteQueryPurpose> purpose = {});
[[nodiscard]] bool route_query_pending_at(NodeState& state, const PeerId& helper);
// Both helper deadlines (failure cool-down, answer spacing) have passed.
[[nodiscard]] bool route_query_helper_ready(NodeState& state, const PeerId& helper);

// The peer's cached announcement while it has not expired; an expired entry is removed.
[[nodiscard]] std::shared_ptr<const records::PresenceAnnouncementRequest> cached_signed_presence(
    NodeState& state, const PeerId& peer);

// A new query about `target` made now by `local`.
[[nodiscard]] records::RouteQueryRequest make_route_query(const PeerId& local, const PeerId& target,
                                                          WallTime now);

}  // namespace halvo::p2p
