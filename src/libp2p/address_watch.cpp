#include "libp2p/address_watch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {

std::vector<boost::asio::ip::address> interface_addresses(bool ipv6) {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0)
      continue;
    if (!ipv6 && it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(b));
    } else if (ipv6 && it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Multiaddr> expand_listen_address(const Multiaddr& bound) {
  auto endpoint = tcp_endpoint_of(bound);
  if (!endpoint || !endpoint->endpoint.address().is_unspecified())
    return {bound};
  std::vector<Multiaddr> out;
  const auto port = endpoint->endpoint.port();
  for (const auto& ip : interface_addresses(endpoint->endpoint.address().is_v6())) {
    if (ip.is_v6() && ip.to_v6().is_link_local())
      continue;  // needs a scope id that a multiaddr cannot carry
    out.push_back(tcp_endpoint_address(boost::asio::ip::tcp::endpoint(ip, port)));
  }
  return out;
}

}  // namespace halvo::libp2p
