// The Kademlia DHT as a client ("/ipfs/kad/1.0.0"): a routing table of DHT servers, iterative
// FIND_NODE lookups and the bootstrap refresh. The node never serves the DHT: the protocol is
// not offered in negotiation nor listed by identify, so inbound streams for it are refused.
//
// Who enters the table: peers the owner names with add_address (servers that identify listed
// the protocol for, bootstrap nodes) and peers that answered a FIND_NODE of this node. Each
// insertion or newly learned address is reported as KadEvent::RoutingUpdated with every address
// the table now holds for the peer. Connections keep the entries' liveness (routing_table.h); a
// peer that refuses the protocol or cannot be dialled leaves the table.
//
// A lookup asks `alpha` peers at a time, nearest to the target first, for their closer peers,
// and ends when the k nearest peers it heard of have all answered, when no one is left to ask,
// when it has sent `query_budget` requests, or when `query_timeout` has passed. Peers learned
// from answers are dialled only on addresses `address_filter` accepts; a peer with none is not
// asked. Each request (with its dial) fails after `request_timeout`.
//
// Threading: every member runs on the swarm's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libp2p/detail/signal.h"
#include "libp2p/kad/routing_table.h"
#include "libp2p/swarm_behaviour.h"

namespace halvo::libp2p {

struct KadConfig {
  std::size_t k = 20;
  std::size_t alpha = 3;
  std::chrono::milliseconds query_timeout{60000};
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds pending_timeout{60000};
  // FIND_NODE requests one lookup sends at most.
  std::size_t query_budget = 60;
  // Random-key lookups a bootstrap runs after the lookup of the node's own key, at most.
  std::size_t max_refresh_lookups = 16;
  std::size_t max_addrs_per_peer = 16;
  // Addresses learned from other peers that may be kept and dialled; all of them when empty.
  std::function<bool(const Multiaddr&)> address_filter;
};

using KadQueryId = std::uint64_t;

struct KadEvent {
  struct RoutingUpdated {
    PeerId peer;
    std::vector<Multiaddr> addresses;  // all the table holds for the peer
    bool is_new_peer = false;
  };
  enum class QueryKind { ClosestPeers, Bootstrap };
  struct QueryFinished {
    KadQueryId id = 0;
    QueryKind query = QueryKind::ClosestPeers;
    PeerId target;                // the own id for a bootstrap
    std::vector<PeerId> closest;  // peers that answered, nearest first (at most k)
    std::size_t requests = 0;     // FIND_NODE requests sent
    bool timed_out = false;
  };
  std::variant<RoutingUpdated, QueryFinished> kind;
};

class Kademlia final : public SwarmBehaviour {
 public:
  Kademlia(Swarm& swarm, KadConfig config);
  ~Kademlia() override;

  // Adds an address of a DHT server to the routing table (RoutingUpdated when it changed it).
  // False when the table did not take it (a full bucket, the local peer, an empty address).
  bool add_address(const PeerId& peer, const Multiaddr& address);
  // Starts a lookup of the peers nearest to `target`; QueryFinished reports its end.
  KadQueryId get_closest_peers(const PeerId& target);
  // Refreshes the routing table: a lookup of the own key, then one of a random key in each
  // bucket past the nearest non-empty one (at most max_refresh_lookups). Refused while the
  // routing table is empty.
  Expected<KadQueryId> bootstrap();

  [[nodiscard]] const kad::RoutingTable& routing_table() const noexcept { return table_; }
  [[nodiscard]] std::size_t running_queries() const noexcept { return running_; }

  void on_connection_established(const std::shared_ptr<SwarmConnection>& connection) override;
  void on_connection_closed(const std::shared_ptr<SwarmConnection>& connection) override;
  void on_peer_unreachable(const PeerId& peer) override;
  void on_close() override;

 private:
  struct Lookup;
  struct Answer;

  // Runs one lookup to its end; the peers that answered, nearest first.
  Task<void> run_lookup(std::shared_ptr<Lookup> lookup);
  Task<void> run_closest_peers(KadQueryId id, PeerId target);
  Task<void> run_bootstrap(KadQueryId id);
  Task<void> ask(std::shared_ptr<Lookup> lookup, PeerId peer, std::vector<Multiaddr> addrs);
  Task<Expected<Answer>> find_node(PeerId peer, std::vector<Multiaddr> addrs, PeerId target);
  Task<Expected<std::shared_ptr<SwarmConnection>>> connect(const PeerId& peer,
                                                           std::vector<Multiaddr> addrs);
  [[nodiscard]] std::vector<Multiaddr> filtered(const std::vector<Multiaddr>& addrs) const;
  void note_update(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                   kad::EntryStatus status);
  void apply_pending();

  KadConfig config_;
  kad::RoutingTable table_;
  KadQueryId next_query_ = 1;
  std::size_t running_ = 0;
  bool closed_ = false;
  // Dials lookups wait for: failed dials of the peer since (a waiter compares the count it
  // saw) and the number of waiters, the entry going with the last one.
  struct DialWait {
    std::uint64_t failures = 0;
    std::size_t waiters = 0;
  };
  std::unordered_map<PeerId, DialWait> dial_waits_;
  std::unique_ptr<detail::Signal> connections_changed_;
};

}  // namespace halvo::libp2p
