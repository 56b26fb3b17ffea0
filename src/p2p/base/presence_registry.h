// The node's in-memory registry of its contacts' presence: per peer, the lease window of the
// latest accepted signed presence (observed at, expires at), and the routes on which the peer is
// reachable right now (route 1: an open WebRTC data channel). The node task writes the lease
// when it accepts an announcement and the route when a data channel opens or the peer's last one
// closes; the lease hydration at start fills it from the stored leases; the node handle reads it
// for the contact list and the peers with an open channel. Shared behind one lock, held for one
// call only.
//
// A window only moves forward: a lease whose expiry is earlier than the stored one is ignored,
// so a replayed older announcement cannot shorten or rewind a peer's presence. A lease ended
// because the peer's last connection closed is not revived by that same announcement again (or
// an older one); only one observed later counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/guarded.h"
#include "p2p/base/bounded.h"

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

// The routes of a peer that the registry tracks, and the state of a live one. Route 0 is the
// peer's direct connection: stamped when one comes up (state 5 on the LAN, else 4), never
// cleared; it tells when the node last connected to the peer, not that a connection is open.
inline constexpr std::uint8_t kPresenceRouteDirect = 0;
inline constexpr std::uint8_t kPresenceRouteWebRtc = 1;
inline constexpr std::uint8_t kPresenceRouteStateLive = 4;
inline constexpr std::uint8_t kPresenceRouteStateLan = 5;

struct PresenceRouteRecord {
  std::chrono::system_clock::time_point at;
  std::uint8_t state = kPresenceRouteStateLive;

  friend bool operator==(const PresenceRouteRecord&, const PresenceRouteRecord&) = default;
};

// What the registry holds of a peer's live routes.
struct PresenceRoutes {
  std::map<std::uint8_t, PresenceRouteRecord> routes;  // by route kind
  // The data session whose channel opened last, with the time it opened.
  std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> webrtc_session;
  // The last time the node itself heard from the peer: a connection, a channel, a request or an
  // answer of the peer's own, or the time of a signed route the peer published.
  std::optional<std::chrono::system_clock::time_point> last_seen;
  // The last time a message or an acknowledgement of the peer's arrived.
  std::optional<std::chrono::system_clock::time_point> last_inbound;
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
  // The peer is gone (its last connection closed): a lease still running ends at `now`, so the
  // peer ranks as recently online from then on. True when a running lease was ended.
  bool end_lease(std::string_view peer_id, std::chrono::system_clock::time_point now);
  // Every entry, in the order written (oldest first).
  [[nodiscard]] std::vector<std::pair<std::string, PresenceLeaseWindow>> entries() const;

  // A data channel of the peer opened at `at`: the session is recorded, route 1 is live since
  // `at`, and the peer's last-seen time moves forward to `at` (never back).
  void note_webrtc_channel_open(std::string_view peer_id, std::string session_id,
                                std::chrono::system_clock::time_point at);
  // A message or an acknowledgement of the peer arrived at `at`: its last inbound and last-seen
  // times move forward to `at` (never back).
  void note_inbound(std::string_view peer_id, std::chrono::system_clock::time_point at);
  // A connection to the peer came up at `at`: route 0 is stamped (LAN or not) and the last-seen
  // time moves forward to `at`.
  void note_connection(std::string_view peer_id, bool lan,
                       std::chrono::system_clock::time_point at);
  // Something of the peer's dated `at` was learned (a signed route): the last-seen time moves
  // forward to `at`.
  void note_activity(std::string_view peer_id, std::chrono::system_clock::time_point at);
  // The peer's route of `kind` is no longer live (its last channel closed). True when it was.
  bool clear_route(std::string_view peer_id, std::uint8_t kind);
  [[nodiscard]] std::optional<PresenceRoutes> routes(std::string_view peer_id) const;
  // The peers that hold a live route of `kind`, in text order.
  [[nodiscard]] std::vector<std::string> peers_with_route(std::uint8_t kind) const;

 private:
  BoundedMap<std::string, PresenceLeaseWindow> leases_{kPresenceRegistryCapacity};
  // Per peer whose lease was ended, the observed time of that lease: announcements observed no
  // later than it are refused.
  BoundedMap<std::string, std::chrono::system_clock::time_point> ended_{kPresenceRegistryCapacity};
  BoundedMap<std::string, PresenceRoutes> routes_{kPresenceRegistryCapacity};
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
