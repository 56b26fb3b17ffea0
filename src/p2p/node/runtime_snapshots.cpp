// The node handle's snapshots: copies out of the tables the node publishes, each under its one
// lock, released before anything else is done.
#include <algorithm>
#include <map>

#include "p2p/node/runtime.h"

#include "core/time.h"
#include "storage/connect_policy.h"
#include "storage/db.h"
#include "storage/route_ranking.h"

namespace halvo::p2p {

namespace {

// The delivery path that a live channel kind stands for; none for "none" and "unknown".
std::optional<TransportKind> delivery_path_of(RouteKind kind) {
  switch (kind) {
    case RouteKind::Relay:
      return TransportKind::Relay;
    case RouteKind::QuicRelay:
      return TransportKind::RelayQuic;
    case RouteKind::WssRelay:
      return TransportKind::RelayWss;
    case RouteKind::DirectWss:
      return TransportKind::Wss;
    case RouteKind::DirectTcp:
      return TransportKind::Tcp;
    case RouteKind::DirectQuic:
      return TransportKind::Quic;
    case RouteKind::DirectLanTcp:
    case RouteKind::DirectLanQuic:
      return TransportKind::Lan;
    case RouteKind::None:
    case RouteKind::Unknown:
      break;
  }
  return std::nullopt;
}

std::uint64_t count_contact_routes_of(const std::filesystem::path& location) {
  auto db = storage::open_db(location);
  if (!db)
    return 0;
  auto count = storage::count_contact_routes(*db);
  if (!count || *count < 0)
    return 0;
  return static_cast<std::uint64_t>(*count);
}

std::string connect_policy_of(const std::filesystem::path& location) {
  auto db = storage::open_db(location);
  if (!db)
    return "standard";
  auto policy = storage::get_connect_policy(*db);
  if (!policy)
    return "standard";
  return std::string(storage::connect_policy_text(*policy));
}

}  // namespace

std::vector<std::string> P2pRuntime::listen_addresses() const {
  std::vector<std::string> out;
  if (auto set = published_->listen_addresses->lock())
    out.assign((*set)->begin(), (*set)->end());
  return out;
}

std::vector<std::string> P2pRuntime::connected_peer_entries() const {
  std::vector<std::string> out;
  if (auto set = published_->connected_peers.lock())
    out.assign((*set)->begin(), (*set)->end());
  return out;
}

std::vector<std::string> P2pRuntime::connected_libp2p_peers() const {
  std::vector<std::string> out;
  if (auto set = published_->connected_peers.lock()) {
    for (const auto& entry : **set) {
      if (entry.starts_with(kLibp2pPeerKeyPrefix))
        out.push_back(entry.substr(kLibp2pPeerKeyPrefix.size()));
    }
  }
  // The prefix is common to every kept entry, so the set's order already sorts them; sorted
  // again so that the contract does not hang on that.
  std::sort(out.begin(), out.end());
  return out;
}

bool P2pRuntime::is_connected_libp2p_peer(std::string_view peer_id) const {
  const std::string key = std::string(kLibp2pPeerKeyPrefix) + std::string(peer_id);
  auto set = published_->connected_peers.lock();
  return set && (*set)->contains(key);
}

std::vector<RelayReservationSnapshot> P2pRuntime::relay_reservations() const {
  std::vector<RelayReservationSnapshot> out;
  if (auto table = published_->relay_reservations.lock()) {
    for (const auto& [relay, record] : **table)
      out.push_back({relay, record});
  }
  return out;
}

std::uint64_t P2pRuntime::active_relay_reservation_count() const {
  std::uint64_t count = 0;
  if (auto table = published_->relay_reservations.lock()) {
    for (const auto& [relay, record] : **table) {
      if (record.status == ReservationStatus::Pending || record.status == ReservationStatus::Active)
        ++count;
    }
  }
  return count;
}

Reachability P2pRuntime::reachability() const {
  auto value = published_->reachability.lock();
  return value ? **value : Reachability::Unknown;
}

std::vector<std::string> P2pRuntime::webrtc_peers() const {
  auto registry = published_->presence->lock();
  return registry ? (*registry)->peers_with_route(kPresenceRouteWebRtc)
                  : std::vector<std::string>{};
}

PeerChannelRecord P2pRuntime::peer_channel(std::string_view peer_id, bool connected) const {
  if (auto peer = PeerId::parse(peer_id)) {
    std::optional<PeerChannelRecord> found;
    if (auto tracker = published_->peer_channels->lock()) {
      found = (*tracker)->current_route(*peer);
      if (!found)
        found = (*tracker)->last_real_route(*peer);
    }
    if (found)
      return *found;
  }
  PeerChannelRecord record = none_route(*clock_);
  if (connected)
    record.kind = RouteKind::Unknown;
  return record;
}

std::vector<std::pair<std::string, PeerChannelRecord>> P2pRuntime::peer_channels_of_connected()
    const {
  std::vector<std::pair<std::string, PeerChannelRecord>> out;
  for (auto& peer : connected_libp2p_peers()) {
    PeerChannelRecord record = peer_channel(peer, true);
    out.emplace_back(std::move(peer), std::move(record));
  }
  return out;
}

std::optional<TransportKind> P2pRuntime::chat_delivery_path(std::string_view peer_id) const {
  // A live libp2p channel first; without one (or with one of kind "none" or "unknown"), an open
  // WebRTC data channel. The channel lock is released before the registry's is taken.
  if (auto peer = PeerId::parse(peer_id)) {
    std::optional<PeerChannelRecord> current;
    if (auto tracker = published_->peer_channels->lock())
      current = (*tracker)->current_route(*peer);
    if (current) {
      if (auto path = delivery_path_of(current->kind))
        return path;
    }
  }
  auto registry = published_->presence->lock();
  if (!registry)
    return std::nullopt;
  const auto routes = (*registry)->routes(peer_id);
  if (routes && routes->routes.contains(kPresenceRouteWebRtc))
    return TransportKind::WebRtc;
  return std::nullopt;
}

NodeStatusSummary P2pRuntime::node_status_summary() const {
  NodeStatusSummary summary;
  summary.listen_addresses = listen_addresses();
  for (const auto& address : summary.listen_addresses) {
    if (address.find("/p2p-circuit") != std::string::npos)
      summary.p2p_listen_addresses_circuit.push_back(address);
  }
  summary.reachability_status = std::string(reachability_text(reachability()));
  summary.known_contact_routes = count_contact_routes_of(location_);
  summary.connect_policy = connect_policy_of(location_);
  summary.connected_peers = connected_peer_entries().size();
  summary.active_relay_reservations = active_relay_reservation_count();
  return summary;
}

std::vector<PeerPresenceSnapshot> P2pRuntime::peer_presence() const {
  const auto now = clock_->wall_now();
  std::map<std::string, PeerPresenceSnapshot> table;
  if (auto registry = published_->presence->lock()) {
    for (const auto& [peer, lease] : (*registry)->entries())
      table[peer] = {peer, static_cast<int>(presence_rank(lease, now)),
                     core::format_rfc3339(lease.observed_at)};
  }
  for (auto& peer : connected_libp2p_peers()) {
    auto& entry = table[peer];
    entry.peer_id = peer;
    entry.kind = std::max(entry.kind, static_cast<int>(PresenceRank::OnlineP2p));
  }
  std::vector<PeerPresenceSnapshot> out;
  out.reserve(table.size());
  for (auto& [peer, entry] : table)
    out.push_back(std::move(entry));
  return out;
}

bool P2pRuntime::is_peer_present(std::string_view peer_id) const {
  for (const auto& entry : peer_presence())
    if (entry.peer_id == peer_id)
      return entry.kind >= static_cast<int>(PresenceRank::OnlineP2p);
  return false;
}

}  // namespace halvo::p2p
