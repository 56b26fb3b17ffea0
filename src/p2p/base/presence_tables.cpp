/*
 * Checks per-peer deadlines and drops expired ones on the way; a check sets no new deadline, so
 * later checks keep passing until set_deadline runs.
 */
#include "p2p/base/presence_tables.h"

namespace halvo::p2p {

std::string_view route_query_purpose_text(RouteQueryPurpose purpose) noexcept {
  return purpose == RouteQueryPurpose::PresenceStatus ? "presence_status" : "delivery_discovery";
}

bool deadline_ready(DeadlineTable& table, const address::PeerId& peer, PresenceInstant now) {
  const auto* until = table.find(peer);
  if (until == nullptr)
    return true;
  if (*until > now)
    return false;
  table.erase(peer);
  return true;
}

// Replaces the stored instant, even with an earlier one.
void set_deadline(DeadlineTable& table, const address::PeerId& peer, PresenceInstant until) {
  table.insert_or_assign(peer, until);
}

}  // namespace halvo::p2p
