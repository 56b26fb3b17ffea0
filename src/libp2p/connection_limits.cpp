/*
 * Keeps the tallies of pending and established connections and answers whether one more fits under
 * the configured limits. The deny and admit methods only read the tallies, so a caller asks first,
 * then adds, and later removes with the same direction or peer. An inbound pending connection
 * added with its address is held twice, in the direction's counter and in a table entry from which
 * the share of its address is worked out, and both must change together.
 */
#include "libp2p/connection_limits.h"

#include <algorithm>

#include <fmt/format.h>

namespace halvo::libp2p {
namespace {

std::optional<Error> over(const std::optional<std::size_t>& limit, std::size_t current,
                          std::string_view what) {
  // `current` leaves out the newcomer, so reaching the limit already denies: with a limit of 16, a
  // count of 15 passes and 16 is refused.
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

PendingAdmission ConnectionCounter::admit_pending_incoming(const asio::ip::address& remote,
                                                           const PendingSpoke& spoke) const {
  return admit_pending_inbound(pending_inbound_, pending_in_, remote,
                               {limits_.max_pending_incoming, limits_.max_pending_incoming_per_ip},
                               spoke);
}

PendingInboundId ConnectionCounter::add_pending_incoming(const asio::ip::address& remote,
                                                         bool evictable) {
  add_pending(ConnectionDirection::Inbound);
  // Ids only count up, so a late removal by an old id cannot hit a newer entry.
  const PendingInboundId id = next_pending_inbound_++;
  pending_inbound_.emplace(id, PendingInbound{remote, evictable});
  return id;
}

void ConnectionCounter::remove_pending_incoming(PendingInboundId id) {
  // The counter falls only if an entry was erased; otherwise a connection evicted and then removed
  // again at its own end would free two slots.
  if (pending_inbound_.erase(id) > 0)
    remove_pending(ConnectionDirection::Inbound);
}

void ConnectionCounter::remove_pending_incoming(const asio::ip::address& remote) {
  // Any one of the same share does: they count alike in the share and in the group.
  const auto key = pending_share_key(remote);
  // Evictable entries are passed over because their owners remove them by id; erasing one here
  // would turn that later removal into a no-op and leave the wrong entry behind.
  auto it = std::find_if(pending_inbound_.begin(), pending_inbound_.end(), [&](const auto& entry) {
    return !entry.second.evictable && pending_share_key(entry.second.remote) == key;
  });
  if (it == pending_inbound_.end())
    return;
  pending_inbound_.erase(it);
  remove_pending(ConnectionDirection::Inbound);
}

std::size_t ConnectionCounter::pending_incoming_from(const asio::ip::address& remote) const {
  const auto key = pending_share_key(remote);
  return static_cast<std::size_t>(std::count_if(
      pending_inbound_.begin(), pending_inbound_.end(),
      [&](const auto& entry) { return pending_share_key(entry.second.remote) == key; }));
}

std::optional<Error> ConnectionCounter::deny_established(const PeerId& peer,
                                                         ConnectionDirection direction) const {
  // The first limit reached, from peer to total to direction, is the one the error names.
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
  // The count is unsigned: going below zero would wrap to a huge value and trip any limit set on
  // it.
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
  // Dropping a peer at zero keeps the map from growing with every peer ever seen.
  if (it != per_peer_.end() && --it->second == 0)
    per_peer_.erase(it);
}

std::size_t ConnectionCounter::established_with(const PeerId& peer) const {
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

}  // namespace halvo::libp2p
