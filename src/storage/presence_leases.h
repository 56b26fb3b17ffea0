// Presence leases: a contact's peer announced itself at `observed_at` and counts as online
// until `expires_at` (one row per peer in `contact_presence_leases`), kept across restarts.
//
// The writer validates both times and clamps the expiry to the observation plus the longest
// announcement lifetime the node accepts (1200 s), so that an announcement cannot keep a peer
// "online" longer than any valid announcement could; the observation itself may lie at most
// 30 s after the clock. A lease moves only forward: an earlier expiry leaves it alone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "storage/db.h"

namespace halvo::storage {

inline constexpr std::chrono::seconds kMaxPresenceLeaseLifetime{1200};
inline constexpr std::chrono::seconds kMaxPresenceClockSkew{30};

struct PresenceLease {
  std::string peer_id;
  std::chrono::system_clock::time_point observed_at;
  std::chrono::system_clock::time_point expires_at;

  friend bool operator==(const PresenceLease&, const PresenceLease&) = default;
};

// Internal "invalid presence observed_at", "invalid presence expires_at" or "presence lease
// must expire after observation" when the texts do not read or are out of order.
[[nodiscard]] core::Result<void> upsert_presence_lease(
    Storage& storage, std::string_view peer_id, std::string_view observed_at,
    std::string_view expires_at, const core::Clock& clock = core::SystemClock::instance());

// Leases expiring after `instant`, by peer id; rows with unreadable times are left out.
[[nodiscard]] core::Result<std::vector<PresenceLease>> list_live_presence_leases(
    Storage& storage, std::chrono::system_clock::time_point instant);

}  // namespace halvo::storage
