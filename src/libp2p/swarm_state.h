// Internal to the swarm's own source files: the per-connection, listener, dial and
// request-response state that Swarm keeps on its strand. Public headers never include it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libp2p/swarm.h"

namespace halvo::libp2p {

using SwarmClock = std::chrono::steady_clock;

struct Swarm::ConnectionState {
  explicit ConnectionState(PeerId p) : peer(std::move(p)) {}
  ConnectionId id = 0;
  std::shared_ptr<Connection> conn;
  ConnectedPoint endpoint;
  PeerId peer;
  ConnectionDirection direction = ConnectionDirection::Outbound;
  bool closing = false;
  std::optional<Error> cause;  // set by close_with
  bool reported = false;
  std::size_t negotiating = 0;
  std::vector<std::size_t> rr_active;  // per behaviour, inbound and outbound
  std::size_t rr_total = 0;
  std::size_t ping_streams = 0;
  std::set<std::string> keep_alive;
  SwarmClock::time_point idle_since = SwarmClock::now();
};

struct Swarm::ListenerState {
  explicit ListenerState(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  ListenerId id = 0;
  asio::ip::tcp::acceptor acceptor;  // TCP listeners only
  Multiaddr bound;                   // the bound address, or the circuit listen address
  std::vector<Multiaddr> addresses;
  bool closed = false;
  // Circuit listeners: the relay, the connection to it once made, and the reservation on it.
  std::optional<PeerId> relay;
  std::optional<ConnectionId> relay_connection;
  std::shared_ptr<RelayReservation> reservation;
  std::vector<Multiaddr> expired_on_close;  // reported by the reservation as it ended

  [[nodiscard]] bool is_circuit() const noexcept { return relay.has_value(); }
  // The keep-alive reason this listener holds on its relay connection.
  [[nodiscard]] std::string keep_alive_reason() const {
    return "relay reservation " + std::to_string(id);
  }
};

struct Swarm::DialState {
  ConnectionId id = 0;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;  // as reported (with /p2p when the peer is known)
  std::size_t next = 0;
  std::size_t running = 0;
  bool done = false;
  std::vector<std::optional<Error>> errors;
  std::shared_ptr<Connection> winner;
  std::size_t winner_index = 0;
};

struct Swarm::Behaviour {
  RequestResponseConfig config;
  OutboundRequestId next_outbound = 1;
  InboundRequestId next_inbound = 1;
};

struct Swarm::InboundPending {
  explicit InboundPending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::shared_ptr<ConnectionState> state;
  std::unique_ptr<YamuxStream> stream;
  SwarmClock::time_point deadline;
  asio::steady_timer timer;
};

// Closes a connection; spawned coroutines take what they use as parameters.
Task<void> close_connection_task(std::shared_ptr<Connection> c);

}  // namespace halvo::libp2p
