// Which inbound connection waiting for its handshake gives way to a new one. Pending inbound
// connections are few (the total limit) and each remote address gets only a share of them; once
// the total is full a newcomer is let in by evicting the oldest pending connection of the
// address group (IPv4 /24, IPv6 /64) that holds the most of them. Whoever fills the slots with
// sockets that never finish a handshake thus only ever displaces its own, while a dialler from
// any other group is admitted at once and its handshake is the last one evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "libp2p/address.h"

namespace halvo::libp2p {

namespace asio = boost::asio;

// Ids grow with each admission, so a smaller id is an older pending connection.
using PendingInboundId = std::uint64_t;

struct PendingInbound {
  asio::ip::address remote;
  // Whether the swarm can end it early: a TCP upgrade can, a QUIC handshake run by the
  // listener cannot (it still counts against every limit).
  bool evictable = true;
};

using PendingInboundTable = std::map<PendingInboundId, PendingInbound>;

// What admitting one more pending inbound connection takes: a refusal, or admission, possibly
// after evicting one pending connection first.
struct PendingAdmission {
  std::optional<Error> refused;
  std::optional<PendingInboundId> evict;
};

struct PendingAdmissionLimits {
  std::optional<std::size_t> total;        // pending inbound connections in all
  std::optional<std::size_t> per_address;  // from one address (see pending_share_key)
};

// The key one remote's share is counted under: the IPv4 address, or the /64 of an IPv6 address
// (IPv4-mapped IPv6 addresses count as their IPv4 address).
[[nodiscard]] asio::ip::address pending_share_key(const asio::ip::address& remote);
// The group an address is weighed in when an eviction is chosen: its IPv4 /24 or IPv6 /64.
[[nodiscard]] asio::ip::address pending_group(const asio::ip::address& remote);

// The rule. `pending_total` counts every pending inbound connection, also those not in `table`
// (circuits through a relay); a newcomer whose address has its share is refused, one that
// finds the total full evicts as described above, or is refused when nothing can be evicted.
[[nodiscard]] PendingAdmission admit_pending_inbound(const PendingInboundTable& table,
                                                     std::size_t pending_total,
                                                     const asio::ip::address& newcomer,
                                                     const PendingAdmissionLimits& limits);

}  // namespace halvo::libp2p
