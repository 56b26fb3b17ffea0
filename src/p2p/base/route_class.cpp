#include "p2p/base/route_class.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "p2p/base/detail/ip_ranges.h"

namespace halvo::p2p {

using address::Protocol;

bool multiaddr_has_private_ip(const Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.protocol == Protocol::Ip4 &&
        (detail::ip4_rfc1918(c.value) || detail::ip4_link_local(c.value))) {
      return true;
    }
    if (c.protocol == Protocol::Ip6 && detail::ip6_unique_local(c.value)) {
      return true;
    }
  }
  return false;
}

int route_class_of(const Multiaddr& addr, bool lan_restricted) {
  const bool circuit = addr.contains(Protocol::P2pCircuit);
  if (!circuit && multiaddr_has_private_ip(addr)) {
    return 0;
  }
  if (circuit) {
    return lan_restricted ? 4 : 1;
  }
  return addr.contains(Protocol::QuicV1) ? 2 : 3;
}

std::vector<Multiaddr> sort_dial_candidates_by_route_class(const PeerId& target,
                                                           std::vector<Multiaddr> candidates,
                                                           bool lan_restricted) {
  std::vector<std::tuple<int, std::string, Multiaddr>> keyed;
  keyed.reserve(candidates.size());
  for (auto& a : candidates) {
    if (lan_restricted && !multiaddr_has_private_ip(a)) {
      continue;
    }
    const int cls = route_class_of(a, lan_restricted);
    keyed.emplace_back(cls, a.to_string(), std::move(a));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  std::vector<Multiaddr> out;
  out.reserve(keyed.size());
  for (auto& entry : keyed) {
    out.push_back(dial_address_for_peer(std::get<2>(entry), target));
  }
  return out;
}

Multiaddr dial_address_for_peer(const Multiaddr& addr, const PeerId& peer) {
  if (addr.last_peer_id() == peer) {
    return addr;
  }
  return addr.with_peer_id(peer);
}

std::vector<std::string> valid_circuit_routes(const PeerId& peer,
                                              std::span<const std::string> texts) {
  constexpr std::size_t kMaxRoutes = 4;
  std::set<std::string> routes;
  for (const auto& text : texts) {
    if (routes.size() >= kMaxRoutes) {
      break;
    }
    auto addr = Multiaddr::parse(text);
    if (!addr || !addr->contains(Protocol::P2pCircuit) || addr->last_peer_id() != peer) {
      continue;
    }
    routes.insert(addr->to_string());
  }
  return {routes.begin(), routes.end()};
}

}  // namespace halvo::p2p
