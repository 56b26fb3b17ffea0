// The interface between the swarm core and its behaviours (identify and ping, relay listening,
// request-response, mDNS, the Kademlia client; later AutoNAT, DCUtR).
//
// The core owns connections, dialling, listening, the limits and the idle time-out. It hands each
// behaviour the connection and stream events below and offers it a few services (protected
// members): raising events, the clock, spawning work that keeps the swarm alive, and for
// behaviours that bring in connections of their own, the connection ids, limits and
// establishment. A behaviour reaches everything else through the swarm's public members.
//
// Lifetime and threading: a behaviour is owned by its swarm and lives exactly as long; every hook
// and service runs on the swarm's strand. Hooks run in the order the swarm holds its behaviours.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "libp2p/address.h"
#include "libp2p/connection.h"
#include "libp2p/swarm_ids.h"

namespace halvo::libp2p {

class Swarm;
class ConnectionCounter;
struct ConnectedPoint;
struct CircuitAddress;
// One established connection as the core tracks it (swarm_state.h).
struct SwarmConnection;

class SwarmBehaviour {
 public:
  virtual ~SwarmBehaviour() = default;
  SwarmBehaviour(const SwarmBehaviour&) = delete;
  SwarmBehaviour& operator=(const SwarmBehaviour&) = delete;

  // Appends the protocol ids it answers on inbound streams (offered in negotiation and listed
  // by identify).
  virtual void add_protocols(std::vector<std::string>& /*out*/) const {}
  // True when an inbound stream negotiated for `protocol` is its own; serve() then gets it.
  [[nodiscard]] virtual bool serves(std::string_view /*protocol*/) const { return false; }
  virtual Task<void> serve(std::shared_ptr<SwarmConnection> /*connection*/,
                           NegotiatedStream /*stream*/) {
    co_return;
  }
  // Serves such a stream in place, without a coroutine, when that needs no wait (the stream
  // holds all it is to read): true when it took the stream; false leaves it to serve().
  virtual bool serve_now(const std::shared_ptr<SwarmConnection>& /*connection*/,
                         NegotiatedStream& /*stream*/) {
    return false;
  }

  // After ConnectionEstablished is raised.
  virtual void on_connection_established(const std::shared_ptr<SwarmConnection>& /*c*/) {}
  // Before ConnectionClosed is raised; the connection is already out of the core's tables.
  virtual void on_connection_closed(const std::shared_ptr<SwarmConnection>& /*c*/) {}
  // A dial to the peer failed and no connection or dial to it remains.
  virtual void on_peer_unreachable(const PeerId& /*peer*/) {}

  // Listeners the behaviour keeps itself (circuit listeners): their addresses, and their
  // removal (false when the id is not one of its listeners).
  virtual void add_listen_addresses(std::vector<Multiaddr>& /*out*/) const {}
  virtual bool remove_listener(ListenerId /*listener*/) { return false; }

  // The swarm is closing: stop listening and discovering. Connections close after this.
  virtual void on_close() {}

 protected:
  explicit SwarmBehaviour(Swarm& swarm) noexcept : swarm_(swarm) {}

  [[nodiscard]] Swarm& swarm() const noexcept { return swarm_; }

  // ---- services of the core (swarm.cpp; the templates in swarm_state.h) ----
  // Queues an event of the swarm (any SwarmEvent alternative).
  template <class Event>
  void emit(Event event) const;
  // The same for an event made in place from `args` (one move less of a large event); not for the
  // alternatives the core takes a step for (connection notices, address candidates, identify).
  template <class Event, class... Args>
  void emit_in_place(Args&&... args) const;
  // Starts a coroutine root on the strand that keeps the swarm alive and logs what escapes.
  template <class Awaitable>
  void spawn(Awaitable task, const char* root) const;
  // Debug builds: the caller is on the swarm's strand.
  void assert_on_strand() const;
  [[nodiscard]] const core::Clock& clock() const;
  [[nodiscard]] bool swarm_closed() const;
  // The newest open connection to the peer, or null.
  [[nodiscard]] std::shared_ptr<SwarmConnection> newest_connection(const PeerId& peer) const;
  // The open connection with that id, or null.
  [[nodiscard]] std::shared_ptr<SwarmConnection> connection_state(ConnectionId id) const;
  // Marks activity on the connection (the idle time-out counts from the last).
  void touch(SwarmConnection& connection) const;
  // The protocols the behaviour serves (add_protocols) have changed.
  void protocols_changed() const;
  // Closes the connection; ConnectionClosed reports `cause`.
  void close_connection_with(SwarmConnection& connection, Error cause) const;
  // Ends a connection found dead at once, without flushing what it still has to send (a
  // graceful close would wait behind writes the path no longer carries); its streams fail and
  // ConnectionClosed reports `cause`.
  void abort_connection_with(SwarmConnection& connection, Error cause) const;
  // For connections and listeners the behaviour brings in itself.
  [[nodiscard]] ConnectionId next_connection_id() const;
  [[nodiscard]] ListenerId next_listener_id() const;
  [[nodiscard]] ConnectionCounter& limits() const;
  void establish(std::shared_ptr<Connection> connection, ConnectionId id,
                 ConnectedPoint endpoint) const;
  // A connection to the circuit's relay: an open one, or a new dial.
  Task<Expected<std::shared_ptr<SwarmConnection>>> relay_connection(CircuitAddress circuit) const;
  // Hole punching over QUIC, from the socket of this node's QUIC listener of the target's
  // address family (the port a peer saw it at): a dial to the /quic-v1 address (the peer proven
  // by the handshake; the caller establishes the connection), and one random datagram sent to
  // it. Unsupported without such a listener.
  Task<Expected<std::shared_ptr<Connection>>> dial_quic_from_listener(const Multiaddr& address,
                                                                      const PeerId& peer) const;
  [[nodiscard]] Expected<void> send_quic_punch_packet(const Multiaddr& address) const;

 private:
  Swarm& swarm_;
};

}  // namespace halvo::libp2p
