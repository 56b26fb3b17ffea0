// The swarm: the node's connections and listeners over TCP (or WebSocket, or a relay's circuit)
// with Noise and Yamux, and the behaviours composed on top of them: identify and ping
// (identify_ping.h), request-response (request_response.h), listening through relays
// (relay_listening.h), mDNS (mdns.h) and the Kademlia client (kad/kademlia.h). The core keeps the
// connections, dialling, listening, the connection limits and the idle time-out, and hands
// connection and stream events to its behaviours (swarm_behaviour.h). Everything yields its events
// through next_event()/poll_event().
//
// Transports: circuit addresses (<relay>/p2p/R/p2p-circuit/p2p/D) are dialled through the relay
// R, reusing a connection to R or dialling it first; /ws, /wss and /tls/ws addresses over
// WebSocket; IP TCP addresses directly; IP /udp/PORT/quic-v1 addresses over QUIC (unless
// SwarmConfig::quic is empty), whose connections carry the same streams and events; /dns, /dns4 and
// /dns6 names are resolved first (by the WebSocket transport itself for WebSocket addresses, so
// that TLS checks the name); /dnsaddr addresses through their TXT records (dnsaddr.h), each entry
// then dialled as above.
//
// Threading: the swarm, its behaviours, every connection and every stream it makes live on one
// strand (executor()). Every public member must be called on that strand; debug builds assert
// it for calls made while this thread runs the io_context (a thread that is not running it at
// all, as during set-up or a test driving the context by hand, is not checked). create() returns
// a shared object that pending work keeps alive until close() has run and that work has ended.
//
// Dialling: dial() returns the new connection id at once, or refuses the dial synchronously
// (no event) when its condition is false, nothing can be dialled, the peer is this node or a
// pending-connection limit is reached. A started dial ends in ConnectionEstablished or
// OutgoingConnectionError. Up to dial_concurrency addresses of one dial are tried at once; the
// first that connects wins and later successes are closed.
//
// Idle connections: a connection with no open stream other than its ping stream, no request in
// flight and no keep-alive reason is closed after idle_connection_timeout (cause Timeout).
//
// Time: every time-out and interval of the swarm and its behaviours reads SwarmConfig::clock.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/clock.h"
#include "core/proxy_config.h"
#include "libp2p/address_watch.h"
#include "libp2p/connection.h"
#include "libp2p/connection_limits.h"
#include "libp2p/detail/event_queue.h"
#include "libp2p/detail/signal.h"
#include "libp2p/dnsaddr.h"
#include "libp2p/identity.h"
#include "libp2p/quic/quic_config.h"
#include "libp2p/request_budgets.h"
#include "libp2p/request_buffer_cache.h"
#include "libp2p/swarm_event.h"
#include "libp2p/websocket_transport.h"

namespace halvo::libp2p {

class TcpStream;
class QuicTransport;
class QuicConnection;
class QuicListener;

inline constexpr std::size_t kMaxExternalAddrCandidates = 8;

struct SwarmConfig {
  std::chrono::milliseconds idle_connection_timeout{2100000};
  std::size_t dial_concurrency = 8;
  std::size_t max_negotiating_inbound_streams = 128;
  ConnectionLimits limits;
  UpgradeConfig upgrade;
  IdentifyConfig identify;
  PingConfig ping;
  // DNS names in dialled addresses are resolved here unless name_lookup_pool is set; without
  // either pool they are Unsupported.
  asio::thread_pool* blocking_pool = nullptr;
  // Where DNS names are resolved, when set. getaddrinfo holds its thread for as long as the
  // system's resolver waits (5 s and more a try when no name server answers), so a few names
  // dialled at once would otherwise hold every thread of a blocking pool that the node's store
  // steps share.
  asio::thread_pool* name_lookup_pool = nullptr;
  // The interface addresses behind 0.0.0.0 and :: listeners (getifaddrs when empty), and
  // whether kernel address changes (netlink) refresh them.
  std::function<std::vector<asio::ip::address>(bool ipv6)> interface_addresses;
  bool watch_interface_addresses = true;
  // Whether TCP listeners have the kernel hold each connection until its first bytes arrive
  // (set_defer_accept in tcp_transport.h). Off only where a test drives the node's own handling
  // of silent sockets, which the kernel still hands over after a second or under SYN cookies.
  bool defer_silent_accepts = true;
  // WebSocket dialling: message size, handshake time-out, TLS trust.
  WebSocketConfig websocket;
  // Relay reservations: renewal and exchange time-outs (their clock is this config's clock
  // unless set).
  RelayReservationConfig relay;
  // Bytes of unfinished inbound requests per connection, per peer and for the node.
  RequestBudgets request_budgets;
  // Local discovery, off when absent.
  std::optional<MdnsConfig> mdns;
  // Hole punching over relayed connections.
  DcutrConfig dcutr;
  // Reachability tests through AutoNAT v2 servers.
  AutonatConfig autonat;
  // The Kademlia client (kad/kademlia.h).
  KadConfig kad;
  // /dnsaddr addresses: the resolver asked and the bounds (dnsaddr.h).
  DnsaddrConfig dnsaddr;
  // The QUIC transport's settings; without them /quic-v1 addresses are neither dialled nor
  // listened on. QUIC keeps its own clock (QuicConfig::clock): its loss recovery and
  // acknowledgement timers need time that moves.
  std::optional<QuicConfig> quic = QuicConfig{};
  // Time for the idle time-out, ping, request, relay and dial time-outs. Must outlive the swarm.
  const core::Clock* clock = &core::SystemClock::instance();
  // The outbound proxy in force: set by proxy_swarm_config, it puts the swarm on the proxy
  // stack of proxy_transport.h (dials outside the local network only through the proxy, LAN-only
  // listen addresses and inbound connections).
  std::shared_ptr<const core::ProxyConfig> outbound_proxy;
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
  // Counts memory a protocol of this node has just let go (a request buffer), so that a burst of
  // them is handed back to the system like the Yamux sessions' buffers (memory_return.h).
  void memory_released(std::size_t bytes);
  // Large inbound request buffers for reuse (request_buffer_cache.h): a handler done with a
  // request's bytes gives its buffer back here, from any thread. Null without a blocking pool,
  // which runs the trims that drop what the cache keeps.
  [[nodiscard]] const std::shared_ptr<RequestBufferCache>& request_buffers() const noexcept {
    return request_buffers_;
  }

  // ---- listening ----
  // Listens on an IP TCP or /udp/PORT/quic-v1 address (port 0 picks one), reporting each address
  // it can be reached at as NewListenAddr (for 0.0.0.0 and :: one per interface address), or
  // through a relay (<relay>/p2p/R/p2p-circuit, see relay_listening.h).
  [[nodiscard]] Expected<ListenerId> listen_on(const Multiaddr& address);
  // Closes a listener: ExpiredListenAddr for each address, then ListenerClosed (clean).
  bool remove_listener(ListenerId listener);
  [[nodiscard]] std::vector<Multiaddr> listen_addresses() const;
  // Each listener's own address as it is bound (0.0.0.0 and :: as they are, not one per
  // interface), with the port it got.
  [[nodiscard]] std::vector<Multiaddr> bound_listen_addresses() const;
  // Enumerates the interface addresses again for 0.0.0.0 and :: listeners (NewListenAddr and
  // ExpiredListenAddr for the differences); runs on every address change the kernel reports.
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
  // The protocol ids this node serves (its behaviours' and the own handlers').
  [[nodiscard]] std::vector<std::string> supported_protocols() const;

  // The addresses peers most recently saw this node at (identify), newest first, from the last
  // kMaxExternalAddrCandidates seen, with the port of a TCP listener in place of the observed
  // one.
  [[nodiscard]] std::vector<Multiaddr> external_address_candidates() const;

  // ---- behaviours ----
  [[nodiscard]] RequestResponse& request_response() noexcept { return *request_response_; }
  [[nodiscard]] Mdns& mdns() noexcept { return *mdns_; }
  [[nodiscard]] AutonatClient& autonat() noexcept { return *autonat_; }
  [[nodiscard]] Kademlia& kademlia() noexcept { return *kademlia_; }

  // ---- events ----
  Task<SwarmEvent> next_event();
  std::optional<SwarmEvent> poll_event();
  // Inbound-connection notices not queued because the reader was far behind
  // (kMaxQueuedEventsForConnectionNotices).
  [[nodiscard]] std::size_t dropped_connection_notices() const noexcept {
    return dropped_connection_notices_;
  }

  // Stops listening, dialling and discovering and closes every connection.
  void close();

 private:
  friend class SwarmBehaviour;  // the behaviours' services (swarm_behaviour.h)
  struct ListenerState;
  struct DialState;
  struct PendingUpgrade;

  Swarm(asio::io_context& io, Keypair identity, SwarmConfig config);
  void assert_on_strand() const;
  [[nodiscard]] const core::Clock& clock() const noexcept { return *config_.clock; }
  // The pool DNS names are resolved on (none: names are not dialled).
  [[nodiscard]] asio::thread_pool* name_lookup_pool() const noexcept {
    return config_.name_lookup_pool != nullptr ? config_.name_lookup_pool : config_.blocking_pool;
  }
  void emit(SwarmEvent event);
  // Queues an event made in place from `args`: for the behaviours' own event types, which emit()
  // has no step for (swarm_state.h).
  template <class Event, class... Args>
  void emit_in_place(Args&&... args);
  void note_external_candidate(const Multiaddr& address);
  // Starts a coroutine root on the strand that keeps the swarm alive and logs what escapes.
  template <class Awaitable>
  void spawn(Awaitable task, const char* root);

  // Listening.
  [[nodiscard]] std::vector<Multiaddr> expand(const Multiaddr& bound) const;
  // For a listener on 0.0.0.0 or ::: watches the kernel's address changes (once).
  void follow_interface_addresses();
  // Before the first TCP listener: see reactor_records.h.
  void reserve_inbound_reactor_records();
  Task<void> accept_loop(std::shared_ptr<ListenerState> listener);
  Task<void> upgrade_inbound_connection(std::unique_ptr<TcpStream> stream, ConnectionId id,
                                        Multiaddr local, Multiaddr remote, PendingInboundId pending,
                                        std::shared_ptr<PendingUpgrade> upgrade);
  // The first-byte wait and the upgrade of an accepted TCP connection; `upgrade` is marked as
  // spoken once the first byte has come.
  Task<Expected<std::shared_ptr<Connection>>> upgrade_inbound_stream(
      std::unique_ptr<TcpStream> stream, Multiaddr local, Multiaddr remote,
      PendingUpgrade& upgrade);
  // Why an upgraded inbound connection is not established (the swarm closed, it is this node,
  // a limit); none when it may be.
  [[nodiscard]] std::optional<Error> deny_inbound(const Connection& c) const;
  // Admits one more pending inbound connection from `remote` as the limits say, evicting the
  // pending upgrade they name first; the refusal otherwise.
  [[nodiscard]] std::optional<Error> make_room_for_pending(const asio::ip::address& remote);
  [[nodiscard]] Expected<ListenerId> listen_quic(const Multiaddr& address);
  void accept_quic(std::shared_ptr<QuicConnection> connection);
  // Whether a new peer's QUIC handshake on the listener at `local` may start: it counts as a
  // pending incoming connection until the handshake ends, as a TCP upgrade does.
  [[nodiscard]] bool admit_quic(const Multiaddr& local, const asio::ip::udp::endpoint& from);
  // Dialling.
  Task<void> run_dial(std::shared_ptr<DialState> dial);
  Task<void> dial_worker(std::shared_ptr<DialState> dial);
  Task<Expected<std::shared_ptr<Connection>>> dial_address(Multiaddr address,
                                                           std::optional<PeerId> expected);
  Task<Expected<std::shared_ptr<Connection>>> dial_quic(const Multiaddr& address,
                                                        std::optional<PeerId> expected);
  // The open QUIC listener for `target`'s address family, or null.
  [[nodiscard]] std::shared_ptr<QuicListener> quic_listener_for(
      const asio::ip::udp::endpoint& target) const;
  void finish_dial(const std::shared_ptr<DialState>& dial);
  Task<Expected<std::shared_ptr<SwarmConnection>>> relay_connection(CircuitAddress circuit);
  Task<Expected<std::shared_ptr<Connection>>> dial_via_relay(Multiaddr circuit_address);
  // Connections.
  void establish(std::shared_ptr<Connection> connection, ConnectionId id, ConnectedPoint endpoint);
  [[nodiscard]] std::shared_ptr<SwarmConnection> newest_connection(const PeerId& peer) const;
  Task<void> watch_closed(std::shared_ptr<SwarmConnection> connection);
  // Takes the connection's inbound streams as they come: where the connection can wake it when
  // one comes (StreamMuxer::wake_when_acceptable), in place each time (accept_inbound_streams),
  // else by a coroutine looping on its accepts (inbound_stream_loop).
  Task<void> inbound_streams(std::shared_ptr<SwarmConnection> connection);
  void accept_inbound_streams(const std::shared_ptr<SwarmConnection>& connection);
  Task<void> inbound_stream_loop(std::shared_ptr<SwarmConnection> connection);
  // One accepted inbound stream: dropped, or negotiated and served.
  void take_inbound_stream(const std::shared_ptr<SwarmConnection>& connection,
                           std::unique_ptr<ByteStream> stream);
  Task<void> handle_inbound_stream(std::shared_ptr<SwarmConnection> connection,
                                   std::unique_ptr<ByteStream> stream);
  // An inbound stream whose first bytes it holds already negotiated in place (the dialer's
  // header and a supported proposal, answered at once) and served in place where its
  // behaviour can, else by a coroutine; false, with the stream untouched, when it must be
  // negotiated by handle_inbound_stream.
  bool handle_inbound_stream_now(const std::shared_ptr<SwarmConnection>& connection,
                                 std::unique_ptr<ByteStream>& stream);
  Task<void> serve_negotiated(std::shared_ptr<SwarmConnection> connection, NegotiatedStream stream);
  // supported_protocols(), kept until it changes.
  [[nodiscard]] std::shared_ptr<const std::vector<std::string>> protocol_list() const;
  Task<void> idle_watch(std::shared_ptr<SwarmConnection> connection);
  void on_connection_closed(const std::shared_ptr<SwarmConnection>& connection);
  void touch(SwarmConnection& connection);
  [[nodiscard]] bool is_idle(const SwarmConnection& connection) const;
  void close_with(SwarmConnection& connection, std::optional<Error> cause);
  void abort_with(SwarmConnection& connection, Error cause);

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  Keypair identity_;
  SwarmConfig config_;
  std::shared_ptr<RequestBufferCache> request_buffers_;
  ConnectionCounter counter_;
  bool closed_ = false;

  ConnectionId next_connection_id_ = 1;
  ListenerId next_listener_id_ = 1;
  bool reactor_records_reserved_ = false;  // by the first TCP listener
  std::map<ConnectionId, std::shared_ptr<SwarmConnection>> connections_;
  std::map<ListenerId, std::shared_ptr<ListenerState>> listeners_;  // TCP listeners
  std::map<ConnectionId, std::shared_ptr<DialState>> dials_;
  // Inbound TCP connections in their upgrade, by their pending id (see make_room_for_pending).
  std::map<PendingInboundId, std::shared_ptr<PendingUpgrade>> pending_upgrades_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> address_book_;
  std::shared_ptr<AddressWatch> address_watch_;
  std::unique_ptr<WebSocketTransport> websocket_;
  std::unique_ptr<QuicTransport> quic_;  // null without SwarmConfig::quic
  std::map<std::string, StreamHandler> handlers_;
  // What supported_protocols() lists, built once for the inbound streams' negotiations until the
  // behaviours' protocols or the handlers change (null then). Shared, so that a negotiation in
  // progress keeps the list it started with.
  mutable std::shared_ptr<const std::vector<std::string>> supported_;

  // The behaviours, and all of them in the order their hooks run.
  std::unique_ptr<IdentifyPing> identify_ping_;
  std::unique_ptr<RelayListening> relay_listening_;
  std::unique_ptr<RequestResponse> request_response_;
  std::unique_ptr<Mdns> mdns_;
  std::unique_ptr<Dcutr> dcutr_;
  std::unique_ptr<AutonatClient> autonat_;
  std::unique_ptr<Kademlia> kademlia_;
  std::vector<SwarmBehaviour*> behaviours_;
  std::deque<Multiaddr> external_candidates_;

  detail::EventQueue<SwarmEvent> events_;
  std::size_t dropped_connection_notices_ = 0;  // see kMaxQueuedEventsForConnectionNotices
  detail::Signal event_ready_;
};

}  // namespace halvo::libp2p
