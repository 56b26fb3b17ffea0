#include "libp2p/connection_limits.h"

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

bool inbound(ConnectionDirection d) {
  return d == ConnectionDirection::Inbound;
}

}  // namespace

std::optional<Error> ConnectionCounter::deny_pending(ConnectionDirection direction) const {
  if (inbound(direction))
    return over(limits_.max_pending_incoming, pending_in_, "pending incoming connections");
  return over(limits_.max_pending_outgoing, pending_out_, "pending outgoing connections");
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
