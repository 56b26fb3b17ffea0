// The values the swarm hands its owner: ids, endpoints, dial errors, request-response
// messages and the events of the swarm and of its behaviours (identify, ping,
// request-response, the circuit relay client and mDNS).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "libp2p/address.h"
#include "libp2p/circuit.h"
#include "libp2p/error.h"
#include "libp2p/identify.h"

namespace halvo::libp2p {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;
using OutboundRequestId = std::uint64_t;
using InboundRequestId = std::uint64_t;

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

// ---- request-response ----

// Answers one inbound request. Copyable; only the first answer (or drop) counts.
struct ResponseChannel {
  std::size_t behaviour = 0;
  InboundRequestId request_id = 0;
};

enum class OutboundFailureKind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
enum class InboundFailureKind {
  Timeout,
  ConnectionClosed,
  UnsupportedProtocols,
  ResponseOmission,
  Io
};

struct OutboundFailure {
  OutboundFailureKind kind;
  std::optional<Error> error;  // Io: the stream's or codec's error
  [[nodiscard]] std::string display() const;
};
struct InboundFailure {
  InboundFailureKind kind;
  std::optional<Error> error;
  [[nodiscard]] std::string display() const;
};

struct RequestResponseEvent {
  struct Request {
    InboundRequestId request_id;
    std::string protocol;  // the negotiated id
    core::Bytes request;   // one CBOR item, checked well-formed, within the request limit
    ResponseChannel channel;
  };
  struct Response {
    OutboundRequestId request_id;
    core::Bytes response;
  };
  struct OutboundFailed {
    OutboundRequestId request_id;
    OutboundFailure failure;
  };
  struct InboundFailed {
    InboundRequestId request_id;
    InboundFailure failure;
  };
  struct ResponseSent {
    InboundRequestId request_id;
  };

  std::size_t behaviour = 0;  // index returned by Swarm::add_request_response
  std::string member;         // the behaviour's member name ("direct_message")
  PeerId peer;
  std::optional<ConnectionId> connection;  // absent when the request never reached one
  std::variant<Request, Response, OutboundFailed, InboundFailed, ResponseSent> message;
};

// ---- identify and ping ----

struct IdentifyEvent {
  struct Received {
    IdentifyInfo info;
  };
  struct Sent {};
  struct Error {
    libp2p::Error error;
  };
  PeerId peer;
  ConnectionId connection;
  std::variant<Received, Sent, Error> kind;
};

enum class PingFailureKind { Timeout, Unsupported, Other };
struct PingEvent {
  PeerId peer;
  ConnectionId connection;
  // The round trip, or why the ping failed.
  std::variant<std::chrono::nanoseconds, std::pair<PingFailureKind, Error>> result;
};

// ---- circuit relay client and mDNS ----

struct RelayClientEvent {
  // A relay granted this node a slot (renewed: a later grant on the same listener).
  struct ReservationAccepted {
    PeerId relay;
    bool renewed = false;
    std::optional<CircuitLimit> limit;
  };
  // This node reached `destination` through `relay`.
  struct OutboundCircuitEstablished {
    PeerId relay;
    PeerId destination;
  };
  // `source` reached this node through `relay`.
  struct InboundCircuitEstablished {
    PeerId relay;
    PeerId source;
  };
  std::variant<ReservationAccepted, OutboundCircuitEstablished, InboundCircuitEstablished> kind;

  // Structural text for logs ("ReservationAccepted { relay: 12D3.., renewed: true }").
  [[nodiscard]] std::string debug() const;
};

struct MdnsEvent {
  using Peers = std::vector<std::pair<PeerId, Multiaddr>>;
  struct Discovered {
    Peers peers;
  };
  // The records of these addresses ran out without being announced again.
  struct Expired {
    Peers peers;
  };
  std::variant<Discovered, Expired> kind;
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
                 PingEvent, RequestResponseEvent, RelayClientEvent, MdnsEvent>;

}  // namespace halvo::libp2p
