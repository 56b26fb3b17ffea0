/*
 * Keeps presence in three per-peer maps: leases_ holds lease windows, ended_ remembers the
 * observation time of a lease cut short, and routes_ holds routes and contact times. end_lease
 * writes both leases_ and ended_, and record_lease consults ended_ before it compares windows, so
 * the two maps have to change together. The route methods do not touch leases, and presence_rank
 * works from a lease window alone.
 */
#include "p2p/base/presence_registry.h"

#include <algorithm>

#include "storage/db.h"
#include "storage/presence_leases.h"

namespace halvo::p2p {

namespace {

void move_forward(std::optional<std::chrono::system_clock::time_point>& stored,
                  std::chrono::system_clock::time_point at) {
  if (!stored || *stored < at)
    stored = at;
}

}  // namespace

// Example: a lease observed at 100 and expiring at 400 is ended at 200, leaving the window 100 to
// 200 and the marker 100. The same announcement again is refused by the marker, although its
// expiry of 400 would beat the stored 200. One observed at 150 clears the marker and is stored
// without the expiry comparison.
bool PresenceRegistry::record_lease(std::string_view peer_id,
                                    std::chrono::system_clock::time_point observed_at,
                                    std::chrono::system_clock::time_point expires_at) {
  const std::string key(peer_id);
  const PresenceLeaseWindow window{observed_at, expires_at};
  if (const auto* ended = ended_.find(key)) {
    if (observed_at <= *ended)
      return false;
    ended_.erase(key);
  } else if (const auto* stored = leases_.find(key)) {
    // An identical window returns false so that a repeat is not reported as a change; an equal
    // expiry with a different observation time is still stored.
    if (expires_at < stored->expires_at || *stored == window)
      return false;
  }
  leases_.insert_or_assign(key, window);
  return true;
}

std::optional<PresenceLeaseWindow> PresenceRegistry::lease(std::string_view peer_id) const {
  const auto* stored = leases_.find(std::string(peer_id));
  if (stored == nullptr)
    return std::nullopt;
  return *stored;
}

bool PresenceRegistry::end_lease(std::string_view peer_id,
                                 std::chrono::system_clock::time_point now) {
  const std::string key(peer_id);
  const auto* stored = leases_.find(key);
  if (stored == nullptr || stored->expires_at <= now)
    return false;
  // The max keeps the expiry from falling before the observation: observed at 105 and ended at 100
  // gives 105 to 105. The window is built as a separate value because stored points into the map
  // that is written below.
  const PresenceLeaseWindow ended{stored->observed_at, std::max(stored->observed_at, now)};
  ended_.insert_or_assign(key, stored->observed_at);
  leases_.insert_or_assign(key, ended);
  return true;
}

std::vector<std::pair<std::string, PresenceLeaseWindow>> PresenceRegistry::entries() const {
  std::vector<std::pair<std::string, PresenceLeaseWindow>> out;
  for (const auto& [peer, window] : leases_)
    out.emplace_back(peer, window);
  return out;
}

void PresenceRegistry::note_webrtc_channel_open(std::string_view peer_id, std::string session_id,
                                                std::chrono::system_clock::time_point at) {
  auto& entry = routes_.get_or_insert(std::string(peer_id));
  entry.webrtc_session.emplace(std::move(session_id), at);
  // The route stamp is overwritten even by an earlier time; only last_seen is guarded against
  // moving back.
  entry.routes[kPresenceRouteWebRtc] = PresenceRouteRecord{at, kPresenceRouteStateLive};
  move_forward(entry.last_seen, at);
}

void PresenceRegistry::note_inbound(std::string_view peer_id,
                                    std::chrono::system_clock::time_point at) {
  auto& entry = routes_.get_or_insert(std::string(peer_id));
  move_forward(entry.last_inbound, at);
  move_forward(entry.last_seen, at);
}

void PresenceRegistry::note_connection(std::string_view peer_id, bool lan,
                                       std::chrono::system_clock::time_point at) {
  auto& entry = routes_.get_or_insert(std::string(peer_id));
  entry.routes[kPresenceRouteDirect] =
      PresenceRouteRecord{at, lan ? kPresenceRouteStateLan : kPresenceRouteStateLive};
  move_forward(entry.last_seen, at);
}

void PresenceRegistry::note_activity(std::string_view peer_id,
                                     std::chrono::system_clock::time_point at) {
  move_forward(routes_.get_or_insert(std::string(peer_id)).last_seen, at);
}

// Only the route record goes; the peer's entry keeps its last session and its contact times.
bool PresenceRegistry::clear_route(std::string_view peer_id, std::uint8_t kind) {
  auto* entry = routes_.find(std::string(peer_id));
  return entry != nullptr && entry->routes.erase(kind) > 0;
}

std::optional<PresenceRoutes> PresenceRegistry::routes(std::string_view peer_id) const {
  const auto* entry = routes_.find(std::string(peer_id));
  if (entry == nullptr)
    return std::nullopt;
  return *entry;
}

std::vector<std::string> PresenceRegistry::peers_with_route(std::uint8_t kind) const {
  std::vector<std::string> out;
  for (const auto& [peer, entry] : routes_)
    if (entry.routes.contains(kind))
      out.push_back(peer);
  std::sort(out.begin(), out.end());
  return out;
}

// With an expiry of 1000 s, 999 gives OnlineP2p, 1000 to 1600 gives RecentlyOnline and 1601 gives
// LastSeen. Offline is not returned here.
PresenceRank presence_rank(const PresenceLeaseWindow& lease,
                           std::chrono::system_clock::time_point now) {
  if (now < lease.expires_at)
    return PresenceRank::OnlineP2p;
  if (now - lease.expires_at <= kRecentlyOnlineWindow)
    return PresenceRank::RecentlyOnline;
  return PresenceRank::LastSeen;
}

core::Result<std::size_t> hydrate_presence_leases(const std::filesystem::path& profile_dir,
                                                  SharedPresenceRegistry& registry,
                                                  std::chrono::system_clock::time_point now) {
  HALVO_TRY_ASSIGN(auto storage, storage::open_db(profile_dir));
  HALVO_TRY_ASSIGN(auto leases, storage::list_live_presence_leases(storage, now));
  // Locking after the database read keeps file access outside the lock, and a storage error
  // returns before the registry is touched.
  HALVO_TRY_ASSIGN(auto locked, registry.lock());
  for (const auto& lease : leases)
    locked->record_lease(lease.peer_id, lease.observed_at, lease.expires_at);
  // Counts the rows read, including any that record_lease refused.
  return leases.size();
}

}  // namespace halvo::p2p
