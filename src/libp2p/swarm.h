// The swarm: the node's connections and listeners over TCP with Noise and Yamux, and the
// behaviours on top of them (identify, ping, connection limits, the idle time-out, the
// request-response protocols, the circuit relay client and mDNS). It yields its events through
// next_event()/poll_event().
//
// Transports: circuit addresses (<relay>/p2p/R/p2p-circuit/p2p/D) are dialled through the relay
// R, reusing a connection to R or dialling it first; /ws, /wss and /tls/ws addresses over
// WebSocket; IP TCP addresses directly; /dns, /dns4 and /dns6 names are resolved first (by the
// WebSocket transport itself for WebSocket addresses, so that TLS checks the name).
//
// Relay listeners: listen_on(<relay>/p2p/R/p2p-circuit) connects to R, reserves a slot there and
// reports the circuit addresses as NewListenAddr; the relay connection is kept open while the
// slot is held and the slot is renewed before it runs out. The listener closes (ListenerClosed
// with the reason) when R refuses, cannot be reached or goes away. Relayed connections are
// accepted only from relays this node holds a circuit listener on.
//
// Threading: the swarm, every connection and every stream it makes live on one strand
// (executor()). Every public member must be called on that strand; create() returns a shared
// object that pending work keeps alive until close() has run and that work has ended.
//
// Dialling: dial() returns the new connection id at once, or refuses the dial synchronously
// (no event) when its condition is false, nothing can be dialled, the peer is this node or a
// pending-connection limit is reached. A started dial ends in ConnectionEstablished or
// OutgoingConnectionError. Up to dial_concurrency addresses of one dial are tried at once; the
// first that connects wins and later successes are closed.
//
// Idle connections: a connection with no open stream other than its ping stream, no request in
// flight and no keep-alive reason is closed after idle_connection_timeout (cause Timeout).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/address_watch.h"
#include "libp2p/connection.h"
#include "libp2p/connection_limits.h"
#include "libp2p/detail/signal.h"
#include "libp2p/identity.h"
#include "libp2p/mdns_service.h"
#include "libp2p/own_protocols.h"
#include "libp2p/relay_client.h"
#include "libp2p/relay_reservation.h"
#include "libp2p/swarm_event.h"
#include "libp2p/websocket_transport.h"

namespace halvo::libp2p {

struct IdentifyConfig {
  std::string protocol_version = "/halvo/client/1.1";
  std::string agent_version;  // "halvo/" and the application version (see node_agent_version)
};

// "halvo/" followed by the application version.
[[nodiscard]] std::string node_agent_version();

struct PingConfig {
  bool enabled = true;
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{20000};
};

struct SwarmConfig {
  std::chrono::milliseconds idle_connection_timeout{2100000};
  std::size_t dial_concurrency = 8;
  std::size_t max_negotiating_inbound_streams = 128;
  ConnectionLimits limits;
  UpgradeConfig upgrade;
  IdentifyConfig identify;
  PingConfig ping;
  // DNS names in dialled addresses are resolved here; without a pool they are Unsupported.
  asio::thread_pool* blocking_pool = nullptr;
  // The interface addresses behind 0.0.0.0 and :: listeners (getifaddrs when empty), and
  // whether kernel address changes (netlink) refresh them.
  std::function<std::vector<asio::ip::address>(bool ipv6)> interface_addresses;
  bool watch_interface_addresses = true;
  // WebSocket dialling: message size, handshake time-out, TLS trust.
  WebSocketConfig websocket;
  // Relay reservations: renewal and exchange time-outs.
  RelayReservationConfig relay;
  // Local discovery, off when absent. When the service cannot start, the swarm logs a warning
  // and runs without it.
  std::optional<MdnsConfig> mdns;
};

// One request-response behaviour: its member name, protocol ids (in order of preference),
// limits, time-out, stream cap and direction.
struct RequestResponseConfig {
  std::string member;
  std::vector<std::string> protocols;
  std::uint64_t request_limit = kDefaultRrRequestLimit;
  std::uint64_t response_limit = kDefaultRrResponseLimit;
  std::chrono::milliseconds timeout{30000};
  std::size_t max_concurrent_streams = kMaxConcurrentRrStreams;
  ProtocolDirection direction = ProtocolDirection::Both;

  [[nodiscard]] static RequestResponseConfig from(const OwnProtocol& row);
};

struct DialOpts {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  PeerCondition condition = PeerCondition::DisconnectedAndNotDialing;

  [[nodiscard]] static DialOpts to_address(Multiaddr address) {
    return DialOpts{std::nullopt, {std::move(address)}, PeerCondition::Always};
  }
  [[nodiscard]] static DialOpts to_peer(
      PeerId peer, std::vector<Multiaddr> addresses,
      PeerCondition condition = PeerCondition::DisconnectedAndNotDialing) {
    return DialOpts{std::move(peer), std::move(addresses), condition};
  }
};

// A handler for streams of a protocol the owner serves itself; it owns the stream.
using StreamHandler =
    std::function<Task<void>(NegotiatedStream stream, PeerId peer, ConnectionId connection)>;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  [[nodiscard]] static std::shared_ptr<Swarm> create(asio::io_context& io, Keypair identity,
                                                     SwarmConfig config = {});
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  [[nodiscard]] asio::any_io_executor executor() const { return strand_; }
  [[nodiscard]] const PeerId& local_peer_id() const noexcept { return identity_.peer_id(); }
  [[nodiscard]] const Keypair& identity() const noexcept { return identity_; }
  [[nodiscard]] const SwarmConfig& config() const noexcept { return config_; }

  // ---- listening ----
  // Listens on an IP TCP address (port 0 picks one). Each address it can be reached at is
  // reported as NewListenAddr: the bound address, or for 0.0.0.0 and :: one per interface
  // address. A circuit listen address <relay>/p2p/R/p2p-circuit listens through the relay R
  // (see above); its addresses are reported once R grants the slot.
  [[nodiscard]] Expected<ListenerId> listen_on(const Multiaddr& address);
  // Closes a listener: ExpiredListenAddr for each address, then ListenerClosed (clean).
  bool remove_listener(ListenerId listener);
  [[nodiscard]] std::vector<Multiaddr> listen_addresses() const;
  // Enumerates the interface addresses again for listeners on 0.0.0.0 or ::, reporting each
  // new one as NewListenAddr and each one gone as ExpiredListenAddr. Runs on every address
  // change the kernel reports.
  void refresh_listen_addresses();

  // ---- dialling and connections ----
  [[nodiscard]] std::expected<ConnectionId, DialError> dial(DialOpts opts);
  // Closes one connection (ConnectionClosed without cause). False when it is unknown.
  bool close_connection(ConnectionId connection);
  // Closes every connection to the peer. False when there was none.
  bool disconnect_peer_id(const PeerId& peer);
  [[nodiscard]] bool is_connected(const PeerId& peer) const;
  [[nodiscard]] bool is_dialing(const PeerId& peer) const;
  [[nodiscard]] std::vector<PeerId> connected_peers() const;
  [[nodiscard]] std::vector<ConnectionId> connections_to(const PeerId& peer) const;
  [[nodiscard]] std::shared_ptr<Connection> connection(ConnectionId id) const;
  // Addresses used when a request or dial names the peer without addresses of its own.
  void add_peer_address(const PeerId& peer, const Multiaddr& address);
  // A keep-alive reason holds a connection open past the idle time-out until it is cleared.
  void set_keep_alive(ConnectionId connection, const std::string& reason, bool keep);

  // ---- own streams ----
  void set_stream_handler(const std::string& protocol, StreamHandler handler);
  // Opens a stream on an existing connection to the peer (the newest one).
  Task<Expected<NegotiatedStream>> open_stream(const PeerId& peer,
                                               std::vector<std::string> protocols);

  // ---- request-response ----
  // Adds a behaviour; the index names it in send_request and in its events.
  std::size_t add_request_response(RequestResponseConfig config);
  // Adds the sixteen own protocols in table order; returns their indexes in that order.
  std::vector<std::size_t> add_own_protocols();
  [[nodiscard]] const RequestResponseConfig& request_response_config(std::size_t b) const;
  // Sends one request (one CBOR item, written as given). Without a connection the peer is
  // dialled with `addresses` and the known ones, and the request waits for the connection.
  OutboundRequestId send_request(std::size_t behaviour, const PeerId& peer, core::Bytes request,
                                 std::vector<Multiaddr> addresses = {});
  // Answers an inbound request; false when the channel is already answered or gone.
  bool send_response(const ResponseChannel& channel, core::Bytes response);
  // Gives up an inbound request without answering (InboundFailure, response omitted).
  void drop_response(const ResponseChannel& channel);
  // The protocol ids this node serves (identify, ping, request-response, own handlers).
  [[nodiscard]] std::vector<std::string> supported_protocols() const;

  // ---- mDNS ----
  // True while local discovery runs (configured and started).
  [[nodiscard]] bool mdns_enabled() const noexcept { return mdns_ != nullptr; }

  // ---- events ----
  Task<SwarmEvent> next_event();
  std::optional<SwarmEvent> poll_event();

  // Stops listening and dialling and closes every connection.
  void close();

 private:
  struct ConnectionState;
  struct ListenerState;
  struct DialState;
  struct Behaviour;
  struct InboundPending;
  struct QueuedRequest {
    std::size_t behaviour;
    OutboundRequestId id;
    core::Bytes request;
  };

  Swarm(asio::io_context& io, Keypair identity, SwarmConfig config);
  [[nodiscard]] std::vector<Multiaddr> expand(const Multiaddr& bound) const;
  void start_mdns();

  void emit(SwarmEvent event);
  // Dialling.
  Task<void> run_dial(std::shared_ptr<DialState> dial);
  Task<void> dial_worker(std::shared_ptr<DialState> dial);
  Task<Expected<std::shared_ptr<Connection>>> dial_address(Multiaddr address,
                                                           std::optional<PeerId> expected);
  void finish_dial(const std::shared_ptr<DialState>& dial);
  // The circuit relay client.
  [[nodiscard]] Expected<ListenerId> listen_via_relay(const Multiaddr& address);
  Task<void> run_relay_listener(std::shared_ptr<ListenerState> listener, CircuitAddress circuit);
  void end_relay_listener(const std::shared_ptr<ListenerState>& listener,
                          std::optional<Error> reason);
  Task<Expected<std::shared_ptr<ConnectionState>>> relay_connection(CircuitAddress circuit);
  Task<Expected<std::shared_ptr<Connection>>> dial_via_relay(Multiaddr circuit_address);
  Task<void> accept_relayed(std::shared_ptr<ConnectionState> relay,
                            std::unique_ptr<YamuxStream> stop);
  // Listening.
  Task<void> accept_loop(std::shared_ptr<ListenerState> listener);
  Task<void> upgrade_inbound_connection(std::shared_ptr<ListenerState> listener,
                                        std::unique_ptr<ByteStream> stream, ConnectionId id,
                                        Multiaddr local, Multiaddr remote);
  // Connections.
  void establish(std::shared_ptr<Connection> connection, ConnectionId id, ConnectedPoint endpoint);
  Task<void> watch_closed(std::shared_ptr<ConnectionState> state);
  Task<void> inbound_streams(std::shared_ptr<ConnectionState> state);
  Task<void> handle_inbound_stream(std::shared_ptr<ConnectionState> state,
                                   std::unique_ptr<YamuxStream> stream);
  Task<void> idle_watch(std::shared_ptr<ConnectionState> state);
  Task<void> ping_loop(std::shared_ptr<ConnectionState> state);
  Task<void> identify_remote(std::shared_ptr<ConnectionState> state);
  Task<void> serve_identify(std::shared_ptr<ConnectionState> state,
                            std::unique_ptr<YamuxStream> stream);
  Task<void> receive_identify_push(std::shared_ptr<ConnectionState> state,
                                   std::unique_ptr<YamuxStream> stream);
  void on_connection_closed(const std::shared_ptr<ConnectionState>& state);
  void touch(ConnectionState& state);
  [[nodiscard]] bool is_idle(const ConnectionState& state) const;
  [[nodiscard]] IdentifyInfo local_identify(const ConnectionState& state) const;
  void close_with(ConnectionState& state, std::optional<Error> cause);
  // Request-response.
  void start_outbound(std::shared_ptr<ConnectionState> state, QueuedRequest request,
                      const PeerId& peer);
  Task<void> run_outbound(std::shared_ptr<ConnectionState> state, QueuedRequest request);
  Task<void> run_inbound(std::shared_ptr<ConnectionState> state, std::size_t behaviour,
                         NegotiatedStream stream);
  Task<void> inbound_deadline(std::size_t behaviour, InboundRequestId id,
                              std::chrono::steady_clock::time_point deadline);
  Task<void> write_response(std::shared_ptr<InboundPending> pending, std::size_t behaviour,
                            InboundRequestId id, core::Bytes response);
  void fail_inbound(std::size_t behaviour, InboundRequestId id, InboundFailure failure);
  void emit_rr(std::size_t behaviour, const PeerId& peer, std::optional<ConnectionId> connection,
               decltype(RequestResponseEvent::message) message);
  void flush_queued(const PeerId& peer);
  void fail_queued(const PeerId& peer);

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  Keypair identity_;
  SwarmConfig config_;
  ConnectionCounter counter_;
  bool closed_ = false;

  ConnectionId next_connection_id_ = 1;
  ListenerId next_listener_id_ = 1;
  std::map<ConnectionId, std::shared_ptr<ConnectionState>> connections_;
  std::map<ListenerId, std::shared_ptr<ListenerState>> listeners_;
  std::map<ConnectionId, std::shared_ptr<DialState>> dials_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> address_book_;
  std::shared_ptr<AddressWatch> address_watch_;
  std::unique_ptr<WebSocketTransport> websocket_;
  std::shared_ptr<MdnsService> mdns_;

  std::vector<Behaviour> behaviours_;
  std::map<std::pair<std::size_t, InboundRequestId>, std::shared_ptr<InboundPending>> inbound_;
  std::unordered_map<PeerId, std::vector<QueuedRequest>> queued_;
  std::map<std::string, StreamHandler> handlers_;

  std::deque<SwarmEvent> events_;
  detail::Signal event_ready_;
};

}  // namespace halvo::libp2p
