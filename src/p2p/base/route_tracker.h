// The route of each connected peer as the chat transport view shows it: every open connection
// is classified by its remote address, and a peer's current route is the best of its
// connections. Opening and closing a connection answers whether the peer's route changed, so
// that the caller can tell the UI.
//
// A PeerRouteTracker is not synchronised itself; the node task and the node handle share it
// behind one lock (SharedPeerRouteTracker), taken only for one operation at a time. The
// connection tables hold only open connections, bounded by the swarm's connection limits;
// `last_real_route` outlives connections and is capped at kMaxLastRealRoutes peers, the oldest
// written first out, so a stream of strangers cannot grow it. Its entries live in a pool of its
// own: written while a burst of connections comes and goes, they would otherwise lie scattered
// among that burst's freed memory, each keeping a page of it resident for good.
#pragma once

#include <cstdint>
#include <list>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "storage/outbox.h"

namespace halvo::p2p {

using address::Multiaddr;
using address::PeerId;

// The swarm's id of one connection.
using ConnectionId = std::uint64_t;

enum class RouteKind : std::uint8_t {
  None = 0,
  Relay = 1,
  QuicRelay = 2,
  WssRelay = 3,
  DirectWss = 4,
  DirectTcp = 5,
  DirectQuic = 6,
  DirectLanTcp = 7,
  DirectLanQuic = 8,
  Unknown = 9,
};
[[nodiscard]] std::string_view route_kind_text(RouteKind kind) noexcept;
// The rank by which a peer's best connection is chosen (higher wins).
[[nodiscard]] int route_kind_rank(RouteKind kind) noexcept;
// Real: neither none nor unknown.
[[nodiscard]] bool route_kind_real(RouteKind kind) noexcept;

enum class RouteScope : std::uint8_t { Lan = 0, Internet = 1, Unknown = 2 };
[[nodiscard]] std::string_view route_scope_text(RouteScope scope) noexcept;

struct PeerRoute {
  std::string since;  // RFC 3339 time of the classification
  bool relayed = false;
  RouteScope scope = RouteScope::Unknown;
  RouteKind kind = RouteKind::None;

  friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};

// {now, not relayed, unknown scope, kind none}.
[[nodiscard]] PeerRoute none_route(const core::Clock& clock);

// The route of a connection over `addr`, stamped now.
[[nodiscard]] PeerRoute classify_connection_route(const Multiaddr& addr, const core::Clock& clock);

// The path a message was or is being delivered by: the delivery-path enumeration stored with
// outbox rows, under the name the chat transport view gives it.
using TransportKind = storage::DeliveryPath;
[[nodiscard]] inline std::string_view transport_kind_name(TransportKind kind) noexcept {
  return storage::delivery_path_text(kind);
}
// Exact, case-sensitive names: "lan", "tcp", "quic", "wss", "relay", "relay_quic",
// "relay_wss", "web_rtc", "https", "crypto_http", "transit"; none for any other text.
[[nodiscard]] inline std::optional<TransportKind> transport_kind_from_name(
    std::string_view name) noexcept {
  return storage::parse_delivery_path(name);
}

inline constexpr std::size_t kMaxLastRealRoutes = 4096;

class PeerRouteTracker {
 public:
  using Change = std::pair<PeerRoute, PeerRoute>;  // (old, new)

  // `clock` must outlive the tracker.
  explicit PeerRouteTracker(const core::Clock& clock) : clock_(&clock) {}

  [[nodiscard]] std::optional<Change> connection_opened(ConnectionId id, const PeerId& peer,
                                                        const Multiaddr& remote);
  // `others_established`: whether the swarm still holds other connections to the peer.
  [[nodiscard]] std::optional<Change> connection_closed(ConnectionId id, const PeerId& peer,
                                                        bool others_established);
  [[nodiscard]] std::optional<Change> recompute_peer_route(const PeerId& peer);

  [[nodiscard]] std::optional<PeerRoute> current_route(const PeerId& peer) const;
  [[nodiscard]] std::optional<PeerRoute> last_real_route(const PeerId& peer) const;
  [[nodiscard]] std::size_t tracked_connections() const noexcept {
    return routes_by_connection_.size();
  }

 private:
  void remember_real(const PeerId& peer, const PeerRoute& route);
  void forget_connection_of(const PeerId& peer, ConnectionId id);

  // A peer's last real route as the pool keeps it; the key is the peer id's multihash bytes.
  struct RealRoute {
    explicit RealRoute(std::pmr::memory_resource* pool) : since(pool) {}
    std::pmr::string since;
    bool relayed = false;
    RouteScope scope = RouteScope::Unknown;
    RouteKind kind = RouteKind::None;
    std::pmr::list<const std::pmr::string*>::iterator order;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  const core::Clock* clock_;
  std::unordered_map<ConnectionId, std::pair<PeerId, PeerRoute>> routes_by_connection_;
  std::unordered_map<PeerId, std::unordered_set<ConnectionId>> connections_by_peer_;
  std::unordered_map<PeerId, PeerRoute> current_route_;
  // Declared before the tables it serves, so that it outlives them.
  std::pmr::unsynchronized_pool_resource real_pool_;
  // Write order of last_real_route_, oldest first, for eviction; each names its entry's key
  // (the keys of a node-based map stay where they are).
  std::pmr::list<const std::pmr::string*> real_order_{&real_pool_};
  std::pmr::unordered_map<std::pmr::string, RealRoute, KeyHash, std::equal_to<>> last_real_route_{
      &real_pool_};
};

inline constexpr std::string_view kRouteTrackerPoisoned = "peer route tracker lock poisoned";
using SharedPeerRouteTracker = core::Guarded<PeerRouteTracker>;

}  // namespace halvo::p2p
