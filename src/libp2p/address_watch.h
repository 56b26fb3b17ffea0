// The machine's own interface addresses, for listeners bound to 0.0.0.0 or :: (one listen
// address per interface address).
#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libp2p/multiaddr.h"

namespace halvo::libp2p {

// The addresses of every interface that is up, IPv4 or IPv6 as asked (getifaddrs).
[[nodiscard]] std::vector<boost::asio::ip::address> interface_addresses(bool ipv6);

// For an unspecified TCP listen address (0.0.0.0 or ::), the bound port on each interface
// address of that family; any other address comes back alone.
[[nodiscard]] std::vector<Multiaddr> expand_listen_address(const Multiaddr& bound);

}  // namespace halvo::libp2p
