#include "p2p/base/address_filters.h"

#include "p2p/base/detail/ip_ranges.h"

namespace halvo::p2p {

using address::Protocol;

bool is_public_addr(const Multiaddr& addr) {
  bool marked = false;
  for (const auto& c : addr.components()) {
    switch (c.protocol) {
      case Protocol::Ip4:
        if (detail::ip4_loopback(c.value) || detail::ip4_unspecified(c.value) ||
            detail::ip4_rfc1918(c.value) || detail::ip4_link_local(c.value)) {
          return false;
        }
        marked = true;
        break;
      case Protocol::Ip6:
        if (detail::ip6_unspecified(c.value) || detail::ip6_loopback(c.value) ||
            detail::ip6_unique_local(c.value) || detail::ip6_link_local(c.value)) {
          return false;
        }
        marked = true;
        break;
      case Protocol::Dns:
      case Protocol::Dns4:
      case Protocol::Dns6:
      case Protocol::P2pCircuit:
        marked = true;
        break;
      default:
        break;
    }
  }
  return marked;
}

std::vector<std::string> public_route_texts(std::span<const std::string> ranked, std::size_t max) {
  std::vector<std::string> out;
  for (const auto& text : ranked) {
    if (out.size() >= max) {
      break;
    }
    auto addr = Multiaddr::parse(text);
    if (addr && is_public_addr(*addr)) {
      out.push_back(addr->to_string());
    }
  }
  return out;
}

}  // namespace halvo::p2p
