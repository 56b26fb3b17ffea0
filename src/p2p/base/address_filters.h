// Which of a contact's routes are offered to others: the public routes of a contact named in a
// route-query answer. Pure functions over lists; safe on any thread. (The addresses an invite
// carries are chosen by the invite commands.)
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "address/multiaddr.h"

namespace halvo::p2p {

using address::Multiaddr;

// Reachable from the internet: some IP host that is not loopback, unspecified, private,
// link-local or unique-local, a host name, or a relay circuit, and no IP host that is one of
// those. A circuit through a private relay address is not public.
[[nodiscard]] bool is_public_addr(const Multiaddr& addr);

// At most `max` public routes of the ranked texts, in rank order and canonical text.
[[nodiscard]] std::vector<std::string> public_route_texts(std::span<const std::string> ranked,
                                                          std::size_t max);

}  // namespace halvo::p2p
