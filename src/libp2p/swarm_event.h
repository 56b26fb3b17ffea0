// The values the swarm hands its owner: endpoints, dial errors and the events of the swarm core,
// and the one event variant that also carries the events of its behaviours (declared with each
// behaviour: identify_ping.h, request_response.h, relay_listening.h, mdns.h).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libp2p/address.h"
#include "libp2p/autonat_client.h"
#include "libp2p/dcutr.h"
#include "libp2p/identify_ping.h"
#include "libp2p/kad/kademlia.h"
#include "libp2p/mdns.h"
#include "libp2p/relay_listening.h"
#include "libp2p/request_response.h"
#include "libp2p/swarm_ids.h"

namespace halvo::libp2p {

// How a connection came about: this node dialled `address`, or a peer reached this node's
// `address` (the local address) from `send_back_address`.
struct ConnectedPoint {
  enum class Role { Dialer, Listener };
  Role role = Role::Dialer;
  Multiaddr address;
  Multiaddr send_back_address;  // listener side only

  [[nodiscard]] bool is_dialer() const noexcept { return role == Role::Dialer; }
  // The dialled address for a dialer, the send-back address for a listener.
  [[nodiscard]] const Multiaddr& remote_address() const noexcept {
    return is_dialer() ? address : send_back_address;
  }
};

// When a dial to a peer goes ahead.
enum class PeerCondition {
  Always,                     // dial even when connected or already dialling
  Disconnected,               // only when not connected
  NotDialing,                 // only when no dial to the peer is running
  DisconnectedAndNotDialing,  // only when neither (the default)
};
[[nodiscard]] std::string_view peer_condition_name(PeerCondition condition) noexcept;

enum class DialErrorKind {
  LocalPeerId,             // the remote turned out to be this node
  NoAddresses,             // nothing to dial
  DialPeerConditionFalse,  // the condition refused the dial
  Aborted,                 // the swarm stopped while dialling
  WrongPeerId,             // another peer answered
  Denied,                  // a connection limit refused the connection
  Transport,               // every address failed
};

struct DialError {
  DialErrorKind kind = DialErrorKind::NoAddresses;
  // LocalPeerId and WrongPeerId: the endpoint of the connection that answered.
  std::optional<ConnectedPoint> endpoint;
  // WrongPeerId: the peer that answered, when known.
  std::optional<PeerId> obtained;
  // DialPeerConditionFalse: the condition that refused.
  PeerCondition condition = PeerCondition::Always;
  // Transport: every address tried with its error, in the order tried.
  std::vector<std::pair<Multiaddr, Error>> transport_errors;
  // Denied: why.
  std::optional<Error> cause;

  // The addresses the error names (endpoint address, or every transport address).
  [[nodiscard]] std::vector<Multiaddr> addresses() const;
  // Human-readable ("Dial error: no addresses for peer.").
  [[nodiscard]] std::string display() const;
  // Structural: names the variants of the error and its nested errors.
  [[nodiscard]] std::string debug() const;
};

// ---- swarm events ----

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::size_t num_established;  // connections to the peer, this one included
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::size_t num_established;  // connections to the peer that remain
  std::optional<Error> cause;   // none when this node closed it on request
};
struct IncomingConnection {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr send_back_address;
};
struct IncomingConnectionError {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr send_back_address;
  Error error;
};
struct OutgoingConnectionError {
  ConnectionId connection;
  std::optional<PeerId> peer;
  DialError error;
};
struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ListenerClosed {
  ListenerId listener;
  std::vector<Multiaddr> addresses;
  std::optional<Error> reason;  // none for a clean close
};
struct ListenerError {
  ListenerId listener;
  Error error;
};
struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection;
};
struct NewExternalAddrCandidate {
  Multiaddr address;
};

using SwarmEvent =
    std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnection,
                 IncomingConnectionError, OutgoingConnectionError, NewListenAddr, ExpiredListenAddr,
                 ListenerClosed, ListenerError, Dialing, NewExternalAddrCandidate, IdentifyEvent,
                 PingEvent, RequestResponseEvent, RelayClientEvent, MdnsEvent, DcutrEvent,
                 AutonatEvent, KadEvent>;

}  // namespace halvo::libp2p
