// The helper-node tables (relays/bootstrap_lanes.h, relays/bootstrap_reconnect.h,
// federation/catalog_exchange.h, dispatch/dial_commands.h): the stored bootstrap peers and
// their roles, the bootstrap dial lanes with their cool-downs and waiters, the live bootstrap
// connections, the bootstrap probes and the automatic catalogue requests. Plain members of
// NodeState, touched only on the node strand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "address/multiaddr.h"
#include "address/peer_id.h"
#include "p2p/base/node_tables.h"
#include "p2p/base/route_tracker.h"

namespace halvo::p2p {

struct HelperState {
  PeerSet bootstrap_peers{kMaxPeers};
  // Stored bootstrap peers whose trust level gives them no helper role (a node learned from an
  // unverified peer, say): never an uplink, a relay or a mailbox host.
  PeerSet untrusted{kMaxPeers};
  PeerSet mailbox_peers{kMaxPeers};
  PeerSet connection_records{kMaxPeers};  // bootstrap peers with a connection
  // The dial lane text ("kind|address") of each live bootstrap connection.
  BoundedMap<ConnectionId, std::string> connection_lanes{kMaxRelayEntries};
  // Bootstrap dial lanes (relays/bootstrap_lanes.h): the one dial in flight per node (its lane
  // and start), the lane that last connected (lane, address) and the replies waiting for the
  // dial. dial_lanes holds the lane cool-downs: "<peer> <lane>" -> (reason, until).
  BoundedMap<std::string, StampedText> dial_lanes{kMaxRelayEntries};
  PeerMap<StampedText> dial_pending{kMaxPeers};
  PeerMap<std::pair<std::string, address::Multiaddr>> sticky_lanes{kMaxPeers};
  PeerQueues dial_waiters{kMaxPeers, kMaxQueuedPerPeer};
  // Explicit bootstrap probes (dispatch/dial_commands.h). A ProbeBootstrapNode waits here under
  // its dial's connection id, first for the connection, then for the node's identify answer; at
  // most kMaxRelayEntries probes, the oldest dropped (and answered PeerNotReachable) first.
  EntryTable<std::uint64_t> probes{kMaxRelayEntries};
  // The automatic catalogue requests in flight, by request id, and until when a fresh
  // connection to the peer sends no automatic catalogue request.
  BoundedMap<std::uint64_t, address::PeerId> catalog_request_peers{kMaxInFlight};
  PeerMap<Instant> catalog_request_cooldowns{kMaxPeers};
  std::optional<Instant> last_reconnect_at;
  // A connection to a bootstrap node is up.
  bool uplink_up = false;
};

}  // namespace halvo::p2p
