// The node's in-memory registry of its contacts' presence: per peer, the lease window of the
// latest accepted signed presence (observed at, expires at). The node task writes it when it
// accepts an announcement; the lease hydration at start fills it from the stored leases; the
// node handle reads it for the contact list. Shared behind one lock, held for one call only.
//
// A window only moves forward: a lease whose expiry is earlier than the stored one is ignored,
// so a replayed older announcement cannot shorten or rewind a peer's presence.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/guarded.h"
#include "p2p/node/bounded.h"

namespace halvo::p2p {

inline constexpr std::string_view kPresenceRegistryPoisoned = "presence registry lock poisoned";
inline constexpr std::size_t kPresenceRegistryCapacity = 1024;
// A peer whose lease ran out at most this long ago counts as recently online.
inline constexpr std::chrono::seconds kRecentlyOnlineWindow{600};

struct PresenceLeaseWindow {
  std::chrono::system_clock::time_point observed_at;
  std::chrono::system_clock::time_point expires_at;

  friend bool operator==(const PresenceLeaseWindow&, const PresenceLeaseWindow&) = default;
};

// Ranks of the contact list's presence kinds, lowest first.
enum class PresenceRank : int { Offline = 0, LastSeen = 1, RecentlyOnline = 2, OnlineP2p = 4 };

class PresenceRegistry {
 public:
  // Creates the peer's entry or takes over the window when the new expiry is not earlier than
  // the stored one. True when the stored window changed.
  bool record_lease(std::string_view peer_id, std::chrono::system_clock::time_point observed_at,
                    std::chrono::system_clock::time_point expires_at);
  [[nodiscard]] std::optional<PresenceLeaseWindow> lease(std::string_view peer_id) const;
  // Every entry, in the order written (oldest first).
  [[nodiscard]] std::vector<std::pair<std::string, PresenceLeaseWindow>> entries() const;

 private:
  BoundedMap<std::string, PresenceLeaseWindow> leases_{kPresenceRegistryCapacity};
};

using SharedPresenceRegistry = core::Guarded<PresenceRegistry>;

// The rank a lease gives at `now`: online while it lasts, recently online up to 600 s after,
// last seen later.
[[nodiscard]] PresenceRank presence_rank(const PresenceLeaseWindow& lease,
                                         std::chrono::system_clock::time_point now);

// Loads the stored leases that expire after `now` into the registry, in peer order. Returns
// their number; the database's error, or Internal "presence registry lock poisoned".
[[nodiscard]] core::Result<std::size_t> hydrate_presence_leases(
    const std::filesystem::path& profile_dir, SharedPresenceRegistry& registry,
    std::chrono::system_clock::time_point now);

}  // namespace halvo::p2p
