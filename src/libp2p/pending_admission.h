// Which inbound connection waiting for its handshake gives way to a new one. Pending inbound
// connections are few (the total limit) and each remote address gets only a share of them. A
// newcomer whose address has used its share is let in by evicting that address's oldest silent
// pending connection (one that has not sent a byte: a dialler speaks first), and refused only
// when every pending connection of the address has spoken. Once the total is full a newcomer is
// let in by evicting the oldest silent pending connection of the address group (IPv4 /24, IPv6
// /64) that holds the most of them, or that group's oldest when all of its have spoken. Whoever
// fills the slots with sockets that never send thus only ever displaces its own, also on the
// address of an honest dialler (a shared NAT, the same host), whose handshake has spoken and
// stays; a dialler from any other group is admitted at once and its handshake is the last one
// evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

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
  // The eviction makes room in the newcomer's share of its address, not in the total.
  bool within_share = false;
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

// The same group as a key for a connection's remote address (its first IP address), which the
// node's Yamux budget weighs sessions by; the whole address when it names no IP address.
[[nodiscard]] std::string address_group_key(const Multiaddr& remote);

// Whether a pending connection has sent a byte yet; asked only of evictable entries, oldest
// first, and only until a silent one is found.
using PendingSpoke = std::function<bool(PendingInboundId)>;

// The rule. `pending_total` counts every pending inbound connection, also those not in `table`
// (circuits through a relay); a newcomer whose address has its share, or that finds the total
// full, evicts as described above, or is refused when nothing can be evicted. Without `spoke`
// every pending connection counts as silent.
[[nodiscard]] PendingAdmission admit_pending_inbound(const PendingInboundTable& table,
                                                     std::size_t pending_total,
                                                     const asio::ip::address& newcomer,
                                                     const PendingAdmissionLimits& limits,
                                                     const PendingSpoke& spoke = {});

}  // namespace halvo::libp2p
