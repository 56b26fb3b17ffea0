// The node-state tables of presence publishing, presence status queries and route queries:
// deadline tables (peer -> instant before which something is not done again), the probe
// counters and the route query kept in flight. Owned by NodeState; node task only.
//
// A deadline whose instant is not later than now counts as absent and is removed by the check
// that meets it; nothing sweeps the tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "address/peer_id.h"
#include "p2p/base/bounded.h"

namespace halvo::p2p {

using PresenceInstant = std::chrono::steady_clock::time_point;
using DeadlineTable = BoundedMap<address::PeerId, PresenceInstant>;

inline constexpr std::size_t kPresenceTableCapacity = 1024;

// Why the node asked a route query.
enum class RouteQueryPurpose : std::uint8_t { DeliveryDiscovery = 0, PresenceStatus = 1 };
// "delivery_discovery", "presence_status".
[[nodiscard]] std::string_view route_query_purpose_text(RouteQueryPurpose purpose) noexcept;

// A route query of this node waiting for its answer (kept in
// NodeState::presence.route_queries_in_flight under the outbound request id).
struct PendingRouteQuery final : NodeEntry {
  PendingRouteQuery(address::PeerId target_peer, address::PeerId helper_peer, RouteQueryPurpose why)
      : target(std::move(target_peer)), helper(std::move(helper_peer)), purpose(why) {}
  address::PeerId target;
  address::PeerId helper;
  RouteQueryPurpose purpose;
};

struct PresenceTables {
  DeadlineTable presence_publish_cooldowns{kPresenceTableCapacity};
  DeadlineTable presence_status_query_deadlines{kPresenceTableCapacity};
  DeadlineTable route_query_helper_cooldowns{kPresenceTableCapacity};
  DeadlineTable route_query_helper_spacing{kPresenceTableCapacity};
  DeadlineTable route_query_target_backoff{kPresenceTableCapacity};
  DeadlineTable route_success_recent{kPresenceTableCapacity};
  DeadlineTable route_success_idle{kPresenceTableCapacity};
  DeadlineTable https_presence_cooldowns{kPresenceTableCapacity};
  DeadlineTable https_route_query_cooldowns{kPresenceTableCapacity};
  DeadlineTable contact_notify_pacing{kPresenceTableCapacity};
  DeadlineTable contact_idle_notify_pacing{kPresenceTableCapacity};
  BoundedMap<address::PeerId, std::uint64_t> presence_probe_attempts{kPresenceTableCapacity};
  // Per target: what the route answer that last woke its outbox offered (its signed presence and
  // fallback routes), so that a helper repeating it does not send every waiting row out again.
  BoundedMap<address::PeerId, std::string> route_answer_woken{kPresenceTableCapacity};
  std::uint64_t presence_probe_cursor = 0;
  std::optional<PresenceInstant> last_isolated_presence_attempt;
};

// True when the table holds no live deadline for the peer; an expired one is removed.
[[nodiscard]] bool deadline_ready(DeadlineTable& table, const address::PeerId& peer,
                                  PresenceInstant now);
void set_deadline(DeadlineTable& table, const address::PeerId& peer, PresenceInstant until);

}  // namespace halvo::p2p
