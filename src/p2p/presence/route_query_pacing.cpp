/*
 * Decides when a route query may be sent again, and to which helper, from deadlines and pending
 * entries held in NodeState. A miss or a success writes a deadline for the target, and the ready
 * and cooldown checks read it back later. Deadlines run on the monotonic clock, while cached
 * announcements expire by wall time.
 */
#include "p2p/presence/route_query_pacing.h"

#include "core/time.h"
#include "core/uuid.h"

namespace halvo::p2p {

bool route_query_pending_for(NodeState& state, const PeerId& target,
                             std::optional<RouteQueryPurpose> purpose) {
  for (const auto& [id, entry] : state.presence.route_queries_in_flight.entries()) {
    // The table holds entries through a base type; one that is not a PendingRouteQuery casts to
    // null and is skipped.
    const auto* query = dynamic_cast<const PendingRouteQuery*>(entry.get());
    if (query && query->target == target && (!purpose || query->purpose == *purpose))
      return true;
  }
  return false;
}

bool route_query_pending_at(NodeState& state, const PeerId& helper) {
  for (const auto& [id, entry] : state.presence.route_queries_in_flight.entries()) {
    const auto* query = dynamic_cast<const PendingRouteQuery*>(entry.get());
    if (query && query->helper == helper)
      return true;
  }
  return false;
}

void note_route_query_miss(NodeState& state, const PeerId& target) {
  // The query that just missed must already have left route_queries_in_flight, or it counts as
  // pending here and no back-off is set.
  if (route_query_pending_for(state, target))
    return;
  set_deadline(state.presence.tables.route_query_target_backoff, target,
               state.clock().monotonic_now() + kRouteQueryMissBackoff);
}

bool route_query_target_ready(NodeState& state, const PeerId& target) {
  return deadline_ready(state.presence.tables.route_query_target_backoff, target,
                        state.clock().monotonic_now());
}

bool route_query_cooldown(NodeState& state, const PeerId& target, bool has_due_outbox_work) {
  const auto now = state.clock().monotonic_now();
  if (!deadline_ready(state.presence.tables.route_success_recent, target, now))
    return false;
  if (!has_due_outbox_work &&
      !deadline_ready(state.presence.tables.route_success_idle, target, now))
    return false;
  return true;
}

bool note_route_query_success(NodeState& state, const PeerId& target, bool has_due_outbox_work) {
  // Freshness is read before the windows are written; afterwards the recent window would make it
  // false. Example: after a success at 0 s without due work, one at 60 s is fresh with due work
  // but not without it, as the idle window runs to 300 s.
  const bool fresh = route_query_cooldown(state, target, has_due_outbox_work);
  const auto now = state.clock().monotonic_now();
  set_deadline(state.presence.tables.route_success_recent, target, now + kRouteSuccessRecent);
  if (!has_due_outbox_work)
    set_deadline(state.presence.tables.route_success_idle, target, now + kRouteSuccessIdle);
  return fresh;
}

bool route_query_helper_ready(NodeState& state, const PeerId& helper) {
  const auto now = state.clock().monotonic_now();
  const bool cooled =
      deadline_ready(state.presence.tables.route_query_helper_cooldowns, helper, now);
  const bool spaced = deadline_ready(state.presence.tables.route_query_helper_spacing, helper, now);
  return cooled && spaced;
}

std::shared_ptr<const records::PresenceAnnouncementRequest> cached_signed_presence(
    NodeState& state, const PeerId& peer) {
  const auto* cached = state.presence.signed_cache.find(peer);
  if (cached == nullptr)
    return nullptr;
  // An announcement expiring exactly now already counts as expired.
  if (cached->expires_at <= state.clock().wall_now()) {
    state.presence.signed_cache.erase(peer);
    return nullptr;
  }
  return cached->announcement;
}

records::RouteQueryRequest make_route_query(const PeerId& local, const PeerId& target,
                                            WallTime now) {
  return records::RouteQueryRequest{std::string(records::kRouteQueryProtocol), core::new_uuid_v4(),
                                    local.to_string(), target.to_string(),
                                    core::format_rfc3339(now)};
}

}  // namespace halvo::p2p
