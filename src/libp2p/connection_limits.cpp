#include "libp2p/connection_limits.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvo::libp2p {
namespace {

std::optional<Error> over(const std::optional<std::size_t>& limit, std::size_t current,
                          std::string_view what) {
  if (limit && current >= *limit) {
    return Error(ErrorKind::LimitExceeded,
                 fmt::format("connection limit exceeded: at most {} {}", *limit, what));
  }
  return std::nullopt;
}

// The key a remote's pending connections are counted under: the IPv4 address, or the /64 of an
// IPv6 address (IPv4-mapped IPv6 addresses count as their IPv4 address).
asio::ip::address pending_key(const asio::ip::address& remote) {
  if (!remote.is_v6())
    return remote;
  const auto v6 = remote.to_v6();
  if (v6.is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

bool inbound(ConnectionDirection d) {
  return d == ConnectionDirection::Inbound;
}

}  // namespace

std::optional<Error> ConnectionCounter::deny_pending(ConnectionDirection direction) const {
  if (inbound(direction))
    return over(limits_.max_pending_incoming, pending_in_, "pending incoming connections");
  return over(limits_.max_pending_outgoing, pending_out_, "pending outgoing connections");
}

std::optional<Error> ConnectionCounter::deny_pending_incoming(
    const asio::ip::address& remote) const {
  if (auto e = deny_pending(ConnectionDirection::Inbound))
    return e;
  return over(limits_.max_pending_incoming_per_ip, pending_incoming_from(remote),
              "pending incoming connections per remote address");
}

void ConnectionCounter::add_pending_incoming(const asio::ip::address& remote) {
  add_pending(ConnectionDirection::Inbound);
  ++pending_per_ip_[pending_key(remote)];
}

void ConnectionCounter::remove_pending_incoming(const asio::ip::address& remote) {
  remove_pending(ConnectionDirection::Inbound);
  auto it = pending_per_ip_.find(pending_key(remote));
  if (it != pending_per_ip_.end() && --it->second == 0)
    pending_per_ip_.erase(it);
}

std::size_t ConnectionCounter::pending_incoming_from(const asio::ip::address& remote) const {
  auto it = pending_per_ip_.find(pending_key(remote));
  return it == pending_per_ip_.end() ? 0 : it->second;
}

std::optional<Error> ConnectionCounter::deny_established(const PeerId& peer,
                                                         ConnectionDirection direction) const {
  if (auto e = over(limits_.max_established_per_peer, established_with(peer),
                    "established connections per peer"))
    return e;
  if (auto e = over(limits_.max_established_total, established_in_ + established_out_,
                    "established connections in total"))
    return e;
  if (inbound(direction)) {
    return over(limits_.max_established_incoming, established_in_,
                "established incoming connections");
  }
  return over(limits_.max_established_outgoing, established_out_,
              "established outgoing connections");
}

void ConnectionCounter::add_pending(ConnectionDirection direction) {
  ++(inbound(direction) ? pending_in_ : pending_out_);
}

void ConnectionCounter::remove_pending(ConnectionDirection direction) {
  auto& n = inbound(direction) ? pending_in_ : pending_out_;
  if (n > 0)
    --n;
}

void ConnectionCounter::add_established(const PeerId& peer, ConnectionDirection direction) {
  ++(inbound(direction) ? established_in_ : established_out_);
  ++per_peer_[peer];
}

void ConnectionCounter::remove_established(const PeerId& peer, ConnectionDirection direction) {
  auto& n = inbound(direction) ? established_in_ : established_out_;
  if (n > 0)
    --n;
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && --it->second == 0)
    per_peer_.erase(it);
}

std::size_t ConnectionCounter::established_with(const PeerId& peer) const {
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

}  // namespace halvo::libp2p
