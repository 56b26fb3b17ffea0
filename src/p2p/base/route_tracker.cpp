#include "p2p/base/route_tracker.h"

#include <array>
#include <vector>

#include "core/time.h"
#include "p2p/base/route_class.h"

namespace halvo::p2p {

using address::Component;
using address::Protocol;

namespace {

struct KindInfo {
  std::string_view text;
  int rank;
};
constexpr std::array<KindInfo, 10> kKinds = {{{"none", 0},
                                              {"relay", 2},
                                              {"quic_relay", 4},
                                              {"wss_relay", 3},
                                              {"direct_wss", 7},
                                              {"direct_tcp", 6},
                                              {"direct_quic", 8},
                                              {"direct_lan_tcp", 9},
                                              {"direct_lan_quic", 10},
                                              {"unknown", 1}}};

bool has(const std::vector<Component>& parts, Protocol protocol) {
  for (const auto& c : parts) {
    if (c.protocol == protocol) {
      return true;
    }
  }
  return false;
}

// /wss, or a /ws after a /tls with no plain /ws between them (an /sni may sit between).
bool tls_websocket(const std::vector<Component>& parts) {
  bool after_tls = false;
  for (const auto& c : parts) {
    if (c.protocol == Protocol::Wss) {
      return true;
    }
    if (c.protocol == Protocol::Tls) {
      after_tls = true;
    } else if (c.protocol == Protocol::Ws) {
      if (after_tls) {
        return true;
      }
    }
  }
  return false;
}

bool has_host(const std::vector<Component>& parts) {
  for (const auto& c : parts) {
    switch (c.protocol) {
      case Protocol::Ip4:
      case Protocol::Ip6:
      case Protocol::Dns:
      case Protocol::Dns4:
      case Protocol::Dns6:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::string_view route_kind_text(RouteKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].text;
}
int route_kind_rank(RouteKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].rank;
}
bool route_kind_real(RouteKind kind) noexcept {
  return kind != RouteKind::None && kind != RouteKind::Unknown;
}

std::string_view route_scope_text(RouteScope scope) noexcept {
  switch (scope) {
    case RouteScope::Lan:
      return "lan";
    case RouteScope::Internet:
      return "internet";
    case RouteScope::Unknown:
      break;
  }
  return "unknown";
}

PeerRoute none_route(const core::Clock& clock) {
  return {core::format_rfc3339(clock.wall_now()), false, RouteScope::Unknown, RouteKind::None};
}

PeerRoute classify_connection_route(const Multiaddr& addr, const core::Clock& clock) {
  const auto parts = addr.components();
  const bool is_private = multiaddr_has_private_ip(addr);
  const bool quic = has(parts, Protocol::QuicV1);
  const bool wss = tls_websocket(parts);
  PeerRoute route;
  route.scope = is_private        ? RouteScope::Lan
                : has_host(parts) ? RouteScope::Internet
                                  : RouteScope::Unknown;
  if (has(parts, Protocol::P2pCircuit)) {
    route.relayed = true;
    route.kind = quic ? RouteKind::QuicRelay : wss ? RouteKind::WssRelay : RouteKind::Relay;
  } else if (quic) {
    route.kind = is_private ? RouteKind::DirectLanQuic : RouteKind::DirectQuic;
  } else if (wss) {
    route.kind = RouteKind::DirectWss;
  } else if (has(parts, Protocol::Tcp)) {
    route.kind = is_private ? RouteKind::DirectLanTcp : RouteKind::DirectTcp;
  } else {
    route.kind = RouteKind::Unknown;
  }
  route.since = core::format_rfc3339(clock.wall_now());
  return route;
}

namespace {

std::string_view key_of(const PeerId& peer) {
  return core::as_text(peer.bytes());
}

}  // namespace

void PeerRouteTracker::remember_real(const PeerId& peer, const PeerRoute& route) {
  if (!route_kind_real(route.kind)) {
    return;
  }
  const std::string_view key = key_of(peer);
  auto found = last_real_route_.find(key);
  if (found == last_real_route_.end()) {
    if (last_real_route_.size() >= kMaxLastRealRoutes) {
      last_real_route_.erase(last_real_route_.find(*real_order_.front()));
      real_order_.pop_front();
    }
    found = last_real_route_.emplace(key, RealRoute(&real_pool_)).first;
  } else {
    real_order_.erase(found->second.order);
  }
  RealRoute& entry = found->second;
  entry.since.assign(route.since);
  entry.relayed = route.relayed;
  entry.scope = route.scope;
  entry.kind = route.kind;
  entry.order = real_order_.emplace(real_order_.end(), &found->first);
}

void PeerRouteTracker::forget_connection_of(const PeerId& peer, ConnectionId id) {
  auto set = connections_by_peer_.find(peer);
  if (set == connections_by_peer_.end()) {
    return;
  }
  set->second.erase(id);
  if (set->second.empty()) {
    connections_by_peer_.erase(set);
  }
}

std::optional<PeerRouteTracker::Change> PeerRouteTracker::connection_opened(
    ConnectionId id, const PeerId& peer, const Multiaddr& remote) {
  auto route = classify_connection_route(remote, *clock_);
  remember_real(peer, route);
  auto [slot, inserted] = routes_by_connection_.try_emplace(id, peer, route);
  if (!inserted) {
    const PeerId old_peer = slot->second.first;
    slot->second = {peer, std::move(route)};
    forget_connection_of(old_peer, id);
    if (old_peer != peer) {
      (void)recompute_peer_route(old_peer);
    }
  }
  connections_by_peer_[peer].insert(id);
  return recompute_peer_route(peer);
}

std::optional<PeerRouteTracker::Change> PeerRouteTracker::connection_closed(
    ConnectionId id, const PeerId& peer, bool others_established) {
  auto entry = routes_by_connection_.find(id);
  if (entry != routes_by_connection_.end()) {
    forget_connection_of(entry->second.first, id);
    routes_by_connection_.erase(entry);
  } else {
    forget_connection_of(peer, id);
  }
  if (others_established) {
    return recompute_peer_route(peer);
  }
  auto current = current_route_.find(peer);
  PeerRoute old = current != current_route_.end() ? current->second : none_route(*clock_);
  // The swarm says no connection is left: ids still listed for the peer missed their close and
  // leave with the peer, so that their routes cannot linger.
  if (auto set = connections_by_peer_.find(peer); set != connections_by_peer_.end()) {
    for (ConnectionId stale : set->second) {
      routes_by_connection_.erase(stale);
    }
    connections_by_peer_.erase(set);
  }
  if (current != current_route_.end()) {
    current_route_.erase(current);
  }
  PeerRoute fresh = none_route(*clock_);
  if (old == fresh) {
    return std::nullopt;
  }
  return Change{std::move(old), std::move(fresh)};
}

std::optional<PeerRouteTracker::Change> PeerRouteTracker::recompute_peer_route(const PeerId& peer) {
  auto current = current_route_.find(peer);
  PeerRoute old = current != current_route_.end() ? current->second : none_route(*clock_);
  const PeerRoute* best = nullptr;
  if (auto set = connections_by_peer_.find(peer); set != connections_by_peer_.end()) {
    for (ConnectionId id : set->second) {
      auto entry = routes_by_connection_.find(id);
      if (entry == routes_by_connection_.end()) {
        continue;
      }
      const PeerRoute& candidate = entry->second.second;
      if (best == nullptr || route_kind_rank(candidate.kind) > route_kind_rank(best->kind) ||
          (route_kind_rank(candidate.kind) == route_kind_rank(best->kind) &&
           candidate.since >= best->since)) {
        best = &candidate;
      }
    }
  }
  PeerRoute fresh;
  if (best != nullptr) {
    fresh = *best;
    current_route_[peer] = fresh;
    remember_real(peer, fresh);
  } else {
    fresh = none_route(*clock_);
    current_route_.erase(peer);
  }
  if (old == fresh) {
    return std::nullopt;
  }
  return Change{std::move(old), std::move(fresh)};
}

std::optional<PeerRoute> PeerRouteTracker::current_route(const PeerId& peer) const {
  auto found = current_route_.find(peer);
  return found != current_route_.end() ? std::optional(found->second) : std::nullopt;
}

std::optional<PeerRoute> PeerRouteTracker::last_real_route(const PeerId& peer) const {
  auto found = last_real_route_.find(key_of(peer));
  if (found == last_real_route_.end()) {
    return std::nullopt;
  }
  const RealRoute& entry = found->second;
  return PeerRoute{std::string(entry.since), entry.relayed, entry.scope, entry.kind};
}

}  // namespace halvo::p2p
