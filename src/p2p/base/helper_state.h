// The helper-node tables (relays/bootstrap_lanes.h, relays/bootstrap_reconnect.h,
// federation/catalog_exchange.h, dispatch/dial_commands.h): the stored bootstrap peers and
// their roles, the bootstrap dial lanes with their cool-downs and waiters, the live bootstrap
// connections, the bootstrap probes and the automatic catalogue requests. Plain members of
// NodeState, touched only on the node strand. Other rooms ask for the helper roles, the live
// bootstrap connections and the uplink through the functions of HelperState, which alone
// hold those tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/node_tables.h"
#include "p2p/base/route_tracker.h"

namespace halvo::p2p {

struct HelperState {
  // ---- the helper roles of stored nodes ----
  [[nodiscard]] bool is_bootstrap(const PeerId& peer) const {
    return bootstrap_peers_.contains(peer);
  }
  [[nodiscard]] bool is_mailbox_host(const PeerId& peer) const {
    return mailbox_peers_.contains(peer);
  }
  [[nodiscard]] bool is_untrusted(const PeerId& peer) const { return untrusted_.contains(peer); }
  // A stored bootstrap node whose trust level gives it a helper role (an uplink, say).
  [[nodiscard]] bool is_trusted_bootstrap(const PeerId& peer) const {
    return is_bootstrap(peer) && !is_untrusted(peer);
  }
  [[nodiscard]] const PeerSet& bootstrap_peers() const { return bootstrap_peers_; }
  [[nodiscard]] const PeerSet& mailbox_peers() const { return mailbox_peers_; }
  void add_bootstrap_peer(const PeerId& peer) { bootstrap_peers_.insert(peer); }
  void remove_bootstrap_peer(const PeerId& peer) { bootstrap_peers_.erase(peer); }
  // The node hosts mailboxes: a bootstrap node that offers the mailbox protocol, or one the
  // store lists as store-and-forward.
  void note_mailbox_host(const PeerId& peer) { mailbox_peers_.insert(peer); }
  // The stored node's trust level gives it no helper role.
  void note_untrusted(const PeerId& peer) { untrusted_.insert(peer); }
  // The stored helper nodes were read again: each role's set is replaced whole.
  void replace_roles(const std::vector<PeerId>& bootstrap, const std::vector<PeerId>& mailbox,
                     const std::vector<PeerId>& untrusted);

  // ---- live bootstrap connections ----
  // A connection to a bootstrap node came up over the dial lane `lane` ("kind|address").
  void note_bootstrap_connection(ConnectionId id, const PeerId& peer, std::string lane);
  // A connection to the bootstrap node closed; `last`: it was the node's last one, which ends
  // the node's connection record. The dial lane the connection came over, when it was known.
  std::optional<std::string> note_bootstrap_closed(ConnectionId id, const PeerId& peer, bool last);
  // The bootstrap node has a connection.
  [[nodiscard]] bool has_connection(const PeerId& peer) const {
    return connection_records_.contains(peer);
  }
  // The dial lane of a live bootstrap connection; null when it is none.
  [[nodiscard]] const std::string* connection_lane(ConnectionId id) const {
    return connection_lanes_.find(id);
  }

  // ---- the uplink ----
  // A connection to a trusted bootstrap node is up.
  [[nodiscard]] bool uplink_up() const { return uplink_up_; }
  void set_uplink(bool up) { uplink_up_ = up; }

  // Bootstrap dial lanes (relays/bootstrap_lanes.h): the one dial in flight per node (its lane
  // and start), the lane that last connected (lane, address) and the replies waiting for the
  // dial. dial_lanes holds the lane cool-downs: "<peer> <lane>" -> (reason, until).
  BoundedMap<std::string, StampedText> dial_lanes{kMaxRelayEntries};
  PeerMap<StampedText> dial_pending{kMaxPeers};
  PeerMap<std::pair<std::string, address::Multiaddr>> sticky_lanes{kMaxPeers};
  PeerQueues dial_waiters{kMaxPeers, kMaxQueuedPerPeer};
  // The way out came back and the rows waiting for the network wait for the reconnect of the
  // helper nodes to settle (relays/way_out_return.h).
  bool rows_wait_for_reconnect = false;
  // Explicit bootstrap probes (dispatch/dial_commands.h). A ProbeBootstrapNode waits here under
  // its dial's connection id, first for the connection, then for the node's identify answer; at
  // most kMaxRelayEntries probes, the oldest dropped (and answered PeerNotReachable) first.
  EntryTable<std::uint64_t> probes{kMaxRelayEntries};
  // The automatic catalogue requests in flight, by request id, and until when a fresh
  // connection to the peer sends no automatic catalogue request.
  BoundedMap<std::uint64_t, address::PeerId> catalog_request_peers{kMaxInFlight};
  PeerMap<Instant> catalog_request_cooldowns{kMaxPeers};

 private:
  PeerSet bootstrap_peers_{kMaxPeers};
  // Stored bootstrap peers whose trust level gives them no helper role (a node learned from an
  // unverified peer, say): never an uplink, a relay or a mailbox host.
  PeerSet untrusted_{kMaxPeers};
  PeerSet mailbox_peers_{kMaxPeers};
  PeerSet connection_records_{kMaxPeers};  // bootstrap peers with a connection
  // The dial lane text ("kind|address") of each live bootstrap connection.
  BoundedMap<ConnectionId, std::string> connection_lanes_{kMaxRelayEntries};
  bool uplink_up_ = false;
};

}  // namespace halvo::p2p
