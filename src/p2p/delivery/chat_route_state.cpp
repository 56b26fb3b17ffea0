/*
 * Grades how reachable a peer is by asking the node's published tables in order of strength: the
 * peer's current connection first, then its presence records. The first source that settles the
 * matter returns, so later checks run only for a peer with no open route. A table that is absent
 * or cannot be locked counts as knowing nothing, which lowers the state instead of failing the
 * call.
 */
#include "p2p/delivery/chat_route_state.h"

#include <algorithm>
#include <optional>
#include <string>

namespace halvo::p2p {
namespace {

std::optional<PeerRoute> current_route_of(const NodePublishedTables& tables,
                                          const address::PeerId& peer) {
  if (!tables.peer_channels) {
    return std::nullopt;
  }
  auto tracker = tables.peer_channels->lock();
  if (!tracker) {
    return std::nullopt;
  }
  return (*tracker)->current_route(peer);
}

bool is_lan(RouteKind kind) {
  return kind == RouteKind::DirectLanTcp || kind == RouteKind::DirectLanQuic;
}

}  // namespace

bool has_live_lan_route(const NodePublishedTables& tables, const address::PeerId& peer) {
  // A peer's current route is its best connection, and a LAN connection ranks above every
  // other kind: the current route is a LAN one exactly when such a connection is open.
  const auto route = current_route_of(tables, peer);
  return route && is_lan(route->kind);
}

std::uint8_t chat_route_state(const NodePublishedTables& tables, const address::PeerId& peer,
                              std::chrono::system_clock::time_point now) {
  // A route of kind None is treated like no route, so such a peer is still judged by its presence.
  if (const auto route = current_route_of(tables, peer); route && route->kind != RouteKind::None) {
    return is_lan(route->kind) ? kChatRouteLan : kChatRouteLive;
  }
  std::optional<PresenceLeaseWindow> lease;
  std::optional<PresenceRoutes> routes;
  if (tables.presence) {
    if (auto registry = tables.presence->lock()) {
      const std::string text = peer.to_string();
      lease = (*registry)->lease(text);
      routes = (*registry)->routes(text);
    }
  }
  if (routes && !routes->routes.empty()) {
    return kChatRouteLive;  // an open data channel
  }
  if (lease && lease->expires_at > now) {
    return kChatRouteTransit;
  }
  std::optional<std::chrono::system_clock::time_point> seen;
  // The running lease has already returned, so this end lies at or before `now` and serves as a
  // sighting.
  if (lease) {
    seen = lease->expires_at;
  }
  if (routes && routes->last_seen) {
    seen = seen ? std::max(*seen, *routes->last_seen) : *routes->last_seen;
  }
  if (!seen) {
    return kChatRouteUnknown;
  }
  // With a lease that ended 900 s ago and a last_seen 300 s ago, the later one counts and the peer
  // is recently seen; with both 900 s ago it is only seen. A last_seen ahead of `now` gives a
  // negative difference and also counts as recent.
  return now - *seen <= kRecentlyOnlineWindow ? kChatRouteRecentlySeen : kChatRouteSeen;
}

}  // namespace halvo::p2p
