#include "p2p/base/address_class.h"

#include <algorithm>

#include "p2p/base/detail/ip_ranges.h"

namespace halvo::p2p {

using address::Component;
using address::Protocol;

namespace {

bool has(const std::vector<Component>& parts, Protocol protocol) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](const Component& c) { return c.protocol == protocol; });
}

// Components are compared, not the address text: a host name such as "wss.example.org" or "tls"
// must not read as a WebSocket component.
bool wss_in(const std::vector<Component>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].protocol == Protocol::Wss) {
      return true;
    }
    if (parts[i].protocol == Protocol::Tls && i + 1 < parts.size() &&
        parts[i + 1].protocol == Protocol::Ws) {
      return true;
    }
  }
  return false;
}

std::string_view kind_of(const std::vector<Component>& parts) {
  if (has(parts, Protocol::QuicV1)) {
    return kTransportQuic;
  }
  if (wss_in(parts) || has(parts, Protocol::Ws)) {
    return kTransportWss;
  }
  if (has(parts, Protocol::Tcp)) {
    return kTransportTcp;
  }
  return kTransportOther;
}

bool public_host_in(const std::vector<Component>& parts) {
  for (const auto& c : parts) {
    switch (c.protocol) {
      case Protocol::Dns:
      case Protocol::Dns4:
      case Protocol::Dns6:
        return true;
      case Protocol::Ip4:
        if (!detail::ip4_rfc1918(c.value) && !detail::ip4_link_local(c.value)) {
          return true;
        }
        break;
      case Protocol::Ip6:
        if (!detail::ip6_unique_local(c.value)) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

std::optional<std::uint64_t> last_port(const std::vector<Component>& parts, Protocol protocol) {
  std::optional<std::uint64_t> port;
  for (const auto& c : parts) {
    if (c.protocol == protocol) {
      port = c.number();
    }
  }
  return port;
}

std::optional<std::uint64_t> first_port(const std::vector<Component>& parts, Protocol protocol) {
  for (const auto& c : parts) {
    if (c.protocol == protocol) {
      return c.number();
    }
  }
  return std::nullopt;
}

std::uint8_t base_tier(const std::vector<Component>& parts) {
  const bool quic = has(parts, Protocol::QuicV1);
  const auto udp = last_port(parts, Protocol::Udp);
  const auto tcp = last_port(parts, Protocol::Tcp);
  if (quic && udp == 443U) {
    return 0;
  }
  if (tcp == 443U) {
    return wss_in(parts) ? 2 : 1;
  }
  if (quic) {
    return 3;
  }
  if (tcp) {
    return 4;
  }
  return 5;
}

}  // namespace

std::string_view addr_transport_kind(const Multiaddr& addr) {
  return kind_of(addr.components());
}

bool is_wss_addr(const Multiaddr& addr) {
  return wss_in(addr.components());
}

bool addr_has_public_host(const Multiaddr& addr) {
  return public_host_in(addr.components());
}

DialClass classify_dial_addr(const Multiaddr& addr) {
  const auto parts = addr.components();
  std::uint8_t tier = base_tier(parts);
  if (!public_host_in(parts)) {
    tier = static_cast<std::uint8_t>(tier + 6);
  }
  return {tier, addr.to_string()};
}

void sort_by_dial_order(std::vector<Multiaddr>& addrs) {
  std::vector<std::pair<DialClass, Multiaddr>> keyed;
  keyed.reserve(addrs.size());
  for (auto& a : addrs) {
    keyed.emplace_back(classify_dial_addr(a), std::move(a));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  addrs.clear();
  for (auto& [key, a] : keyed) {
    addrs.push_back(std::move(a));
  }
}

TransportBase addr_transport_and_port(const PeerId& peer, const Multiaddr& addr) {
  const auto parts = addr.components();
  std::string text{kind_of(parts)};
  text += ':';
  for (const auto& c : parts) {
    if (c.protocol == Protocol::Tcp || c.protocol == Protocol::Udp) {
      text += std::to_string(c.number().value_or(0));
      return {peer, std::move(text)};
    }
  }
  text += addr.to_string();
  return {peer, std::move(text)};
}

bool addrs_equivalent(const Multiaddr& a, const Multiaddr& b) {
  if (a == b) {
    return true;
  }
  const auto pa = a.components();
  const auto pb = b.components();
  const auto ka = kind_of(pa);
  const auto kb = kind_of(pb);
  if (ka == kTransportQuic && kb == kTransportQuic) {
    return true;
  }
  if (ka != kb) {
    return false;
  }
  if (first_port(pa, Protocol::Tcp) != first_port(pb, Protocol::Tcp)) {
    return false;
  }
  return classify_dial_addr(a).tier == classify_dial_addr(b).tier;
}

std::optional<Multiaddr> addr_without_peer_suffix(const Multiaddr& addr) {
  std::vector<Component> kept;
  bool transport = false;
  for (auto& c : addr.components()) {
    if (c.protocol == Protocol::P2p || c.protocol == Protocol::P2pCircuit ||
        c.protocol == Protocol::Memory) {
      break;
    }
    transport = transport || c.protocol == Protocol::Tcp || c.protocol == Protocol::Udp ||
                c.protocol == Protocol::QuicV1;
    kept.push_back(std::move(c));
  }
  if (!transport) {
    return std::nullopt;
  }
  return Multiaddr::from_components(kept);
}

std::optional<PeerId> relay_peer_of_circuit_addr(const Multiaddr& addr) {
  const auto parts = addr.components();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].protocol == Protocol::P2p && parts[i + 1].protocol == Protocol::P2pCircuit) {
      return parts[i].peer_id();
    }
  }
  return std::nullopt;
}

bool is_circuit_addr(const Multiaddr& addr) {
  return addr.contains(Protocol::P2pCircuit);
}

std::vector<std::string> multiaddrs_to_texts(std::span<const Multiaddr> addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const auto& a : addrs) {
    texts.push_back(a.to_string());
  }
  return texts;
}

}  // namespace halvo::p2p
