// Connection limits of the swarm: counts of pending and established connections by direction
// and per peer, and the check that denies a connection over a limit. A limit that is empty
// (nullopt) does not apply.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "libp2p/address.h"
#include "libp2p/connection.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/pending_admission.h"

namespace halvo::libp2p {

struct ConnectionLimits {
  std::optional<std::size_t> max_pending_incoming = 128;
  // The share of the pending incoming slots one remote IP address may hold (see
  // connection_bounds.h).
  std::optional<std::size_t> max_pending_incoming_per_ip = kMaxPendingIncomingPerIp;
  std::optional<std::size_t> max_pending_outgoing;
  std::optional<std::size_t> max_established_incoming = 512;
  std::optional<std::size_t> max_established_outgoing;
  std::optional<std::size_t> max_established_per_peer = 16;
  std::optional<std::size_t> max_established_total;
};

// Not thread-safe: owned and used by the swarm on its strand.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(ConnectionLimits limits = {}) : limits_(limits) {}

  // Each returns the denial (kind LimitExceeded) when one more connection would pass a limit.
  [[nodiscard]] std::optional<Error> deny_pending(ConnectionDirection direction) const;
  // What one more inbound connection from `remote` takes (pending_admission.h): a refusal when
  // that address has its share or the total is full and nothing can give way; else the pending
  // connection to evict first, if any. `spoke` tells which pending connections have sent a byte.
  [[nodiscard]] PendingAdmission admit_pending_incoming(const asio::ip::address& remote,
                                                        const PendingSpoke& spoke = {}) const;
  [[nodiscard]] std::optional<Error> deny_established(const PeerId& peer,
                                                      ConnectionDirection direction) const;

  void add_pending(ConnectionDirection direction);
  void remove_pending(ConnectionDirection direction);
  // An inbound pending connection counted against its remote address too; an evictable one is
  // removed by its id (a second removal does nothing), the others by their address.
  PendingInboundId add_pending_incoming(const asio::ip::address& remote, bool evictable = false);
  void remove_pending_incoming(PendingInboundId id);
  void remove_pending_incoming(const asio::ip::address& remote);
  [[nodiscard]] std::size_t pending_incoming_from(const asio::ip::address& remote) const;
  void add_established(const PeerId& peer, ConnectionDirection direction);
  void remove_established(const PeerId& peer, ConnectionDirection direction);

  [[nodiscard]] std::size_t pending(ConnectionDirection direction) const {
    return direction == ConnectionDirection::Inbound ? pending_in_ : pending_out_;
  }
  [[nodiscard]] std::size_t established(ConnectionDirection direction) const {
    return direction == ConnectionDirection::Inbound ? established_in_ : established_out_;
  }
  [[nodiscard]] std::size_t established_with(const PeerId& peer) const;
  [[nodiscard]] const ConnectionLimits& limits() const noexcept { return limits_; }

 private:
  ConnectionLimits limits_;
  std::size_t pending_in_ = 0;
  std::size_t pending_out_ = 0;
  std::size_t established_in_ = 0;
  std::size_t established_out_ = 0;
  std::unordered_map<PeerId, std::size_t> per_peer_;
  PendingInboundTable pending_inbound_;
  PendingInboundId next_pending_inbound_ = 1;
};

}  // namespace halvo::libp2p
