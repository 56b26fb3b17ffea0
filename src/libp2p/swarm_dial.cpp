// The swarm core's dialling: conditions and limits, concurrent attempts over a dial's
// addresses, the transports (TCP, QUIC, DNS, WebSocket) and circuits through relays.
#include "libp2p/swarm.h"
#include "libp2p/swarm_state.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/try.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/dnsaddr.h"
#include "libp2p/proxy_transport.h"
#include "libp2p/quic/quic_muxer.h"
#include "libp2p/quic/quic_transport.h"
#include "libp2p/relay_client.h"
#include "libp2p/tcp_stream.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {

// ---- dialling ----

std::expected<ConnectionId, DialError> Swarm::dial(DialOpts opts) {
  // A refusal is returned straight to the caller and raises no event. Once an id is returned, the
  // outcome comes later as an event carrying that id. The checks run in a fixed order, so a dial
  // that fails both its condition and the pending limit reports DialPeerConditionFalse.
  assert_on_strand();
  DialError refusal;
  if (closed_) {
    refusal.kind = DialErrorKind::Aborted;
    return std::unexpected(refusal);
  }
  std::vector<Multiaddr> addresses;
  // Gives addresses without a trailing peer id the expected one before comparing, so two spellings
  // of one address merge. With peer P, the caller's A and the address book's A/p2p/P both become
  // A/p2p/P and are tried once, at the caller's earlier position.
  auto add = [&](const Multiaddr& a) {
    Multiaddr full = a;
    if (opts.peer && !a.trailing_peer_id())
      full = a.with_peer_id(*opts.peer);
    if (std::find(addresses.begin(), addresses.end(), full) == addresses.end())
      addresses.push_back(std::move(full));
  };
  if (opts.peer) {
    if (*opts.peer == local_peer_id()) {
      refusal.kind = DialErrorKind::LocalPeerId;
      return std::unexpected(refusal);
    }
    const bool connected = is_connected(*opts.peer);
    const bool dialing = is_dialing(*opts.peer);
    bool refuse = false;
    switch (opts.condition) {
      case PeerCondition::Always:
        break;
      case PeerCondition::Disconnected:
        refuse = connected;
        break;
      case PeerCondition::NotDialing:
        refuse = dialing;
        break;
      case PeerCondition::DisconnectedAndNotDialing:
        refuse = connected || dialing;
        break;
    }
    if (refuse) {
      refusal.kind = DialErrorKind::DialPeerConditionFalse;
      refusal.condition = opts.condition;
      return std::unexpected(refusal);
    }
    for (const auto& a : opts.addresses)
      add(a);
    if (auto it = address_book_.find(*opts.peer); it != address_book_.end()) {
      for (const auto& a : it->second)
        add(a);
    }
  } else {
    for (const auto& a : opts.addresses)
      add(a);
  }
  if (addresses.empty()) {
    refusal.kind = DialErrorKind::NoAddresses;
    return std::unexpected(refusal);
  }
  if (auto denied = counter_.deny_pending(ConnectionDirection::Outbound)) {
    refusal.kind = DialErrorKind::Denied;
    refusal.cause = *denied;
    return std::unexpected(refusal);
  }
  // Nothing is registered until the last refusal has passed, so a refused dial takes no id and no
  // pending slot. From here on finish_dial() must run once to erase the entry and give the slot
  // back.
  auto d = std::make_shared<DialState>();
  d->id = next_connection_id_++;
  d->peer = opts.peer;
  d->addresses = std::move(addresses);
  // One error slot per address, at the same index, so workers that finish out of order still
  // report against the right address.
  d->errors.resize(d->addresses.size());
  dials_[d->id] = d;
  counter_.add_pending(ConnectionDirection::Outbound);
  // Queued before the coroutine starts, so the owner sees Dialing ahead of this dial's outcome.
  emit(Dialing{d->peer, d->id});
  spawn(run_dial(d), "dial");
  return d->id;
}

// Starts the workers that share the dial's address list. With 5 addresses and a dial_concurrency
// of 3, three workers take indices 0, 1 and 2, and whichever fails first goes on to index 3.
Task<void> Swarm::run_dial(std::shared_ptr<DialState> d) {
  const std::size_t workers = std::min(config_.dial_concurrency, d->addresses.size());
  // Set in full before the first worker is spawned: a worker that ended early would otherwise
  // bring the count to zero and finish the dial while others were still to start.
  d->running = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    spawn(dial_worker(d), "dial worker");
  }
  // With no co_await in the body, this statement is what makes the function a coroutine.
  co_return;
}

// Takes addresses from the shared list until one connects, the list runs out or the swarm closes.
// Workers run on the strand and nothing suspends between the bounds check and `next++`, so no two
// of them get the same index.
Task<void> Swarm::dial_worker(std::shared_ptr<DialState> d) {
  while (!d->done && !closed_ && d->next < d->addresses.size()) {
    const std::size_t i = d->next++;
    const Multiaddr& address = d->addresses[i];
    std::optional<PeerId> expected = address.trailing_peer_id();
    auto connection = co_await dial_address(address.without_trailing_peer_id(), expected);
    if (connection) {
      // The state is tested again because the wait above let other workers and the swarm run. A
      // late connection has to be closed here, as nobody else knows of it.
      if (d->done || closed_) {
        // Another address won (or the swarm stopped) meanwhile.
        co_await (*connection)->close();
        continue;
      }
      // Set before finish_dial() so that the other workers stop at their next check and cannot
      // finish the dial a second time.
      d->done = true;
      d->winner = std::move(*connection);
      d->winner_index = i;
      finish_dial(d);
      co_return;
    }
    d->errors[i] = connection.error();
  }
  // The last worker out reports the failure. With two workers, the first to run out of addresses
  // lowers the count to 1 and leaves; the second reaches 0 and finishes. After a close the loop
  // ends early, and this path leads to the Aborted result.
  if (--d->running == 0 && !d->done) {
    d->done = true;
    finish_dial(d);
  }
}

// Picks the way to reach one address; the order of the branches matters. Circuits go first, since
// the relay's own address comes back through this function and meets the proxy rules there. Names
// are resolved after the proxy check, so a proxied address is not looked up by the branches below.
Task<Expected<std::shared_ptr<Connection>>> Swarm::dial_address(Multiaddr address,
                                                                std::optional<PeerId> expected) {
  Multiaddr full = address;
  if (expected)
    full = address.with_peer_id(*expected);
  if (address.contains(Protocol::P2pCircuit))
    co_return co_await dial_via_relay(std::move(full));
  if (config_.outbound_proxy) {
    const ProxyRoute route = proxy_route(address);
    if (route == ProxyRoute::Refused) {
      co_return fail(
          ErrorKind::Unsupported,
          fmt::format("{} is not dialled while a proxy is in force", address.to_string()));
    }
    if (route == ProxyRoute::ThroughProxy) {
      auto proxied = dial_through_proxy(config_.outbound_proxy, address, identity_, expected,
                                        config_.upgrade, clock());
      auto connection = co_await std::move(proxied);
      co_return connection;
    }
    if (route == ProxyRoute::WebSocketThroughProxy) {
      auto proxied = dial_websocket_through_proxy(config_.outbound_proxy, full, *websocket_,
                                                  config_.upgrade, clock());
      auto connection = co_await std::move(proxied);
      co_return connection;
    }
  }
  const auto parts = address.components();
  const bool dnsaddr = !parts.empty() && parts.front().protocol == Protocol::Dnsaddr;
  if (dnsaddr) {
    // The TXT entries are full addresses; those for the expected peer are dialled in turn.
    auto resolved = co_await resolve_dnsaddr(full, config_.dnsaddr, clock());
    if (!resolved)
      co_return std::unexpected(resolved.error());
    std::optional<Error> last;
    for (const auto& entry : *resolved) {
      // Entries that are still /dnsaddr are skipped, so the recursive call below cannot enter this
      // branch again and the recursion stays bounded.
      if (entry.components().front().protocol == Protocol::Dnsaddr)
        continue;
      // The caller's expected peer takes precedence; without one, the entry's own peer id is what
      // the handshake must prove. The recursive call also puts the resolved entry through the
      // proxy rules.
      const std::optional<PeerId> want = expected ? expected : entry.trailing_peer_id();
      auto connection = co_await dial_address(entry.without_trailing_peer_id(), want);
      if (connection)
        co_return connection;
      last = connection.error();
    }
    co_return std::unexpected(last.value_or(
        Error(ErrorKind::Unsupported, fmt::format("no /dnsaddr entry for {}", full.to_string()))));
  }
  if (is_websocket_address(address)) {
    // Before the DNS step: the WebSocket transport resolves the name itself, so that TLS can
    // check the certificate against it.
    co_return co_await websocket_->dial(full, strand_);
  }
  // An address that needs no lookup stays the single candidate, so the loop below serves both
  // cases.
  std::vector<Multiaddr> candidates{address};
  const auto first = address.components();
  if (!first.empty() &&
      (first[0].protocol == Protocol::Dns || first[0].protocol == Protocol::Dns4 ||
       first[0].protocol == Protocol::Dns6)) {
    asio::thread_pool* const lookups = name_lookup_pool();
    if (lookups == nullptr) {
      co_return fail(ErrorKind::Unsupported,
                     fmt::format("no resolver for {}", address.to_string()));
    }
    HALVO_CO_TRY_ASSIGN(candidates, co_await resolve_dns_address(address, *lookups));
    // A local name that resolves outside the local network is not dialled around the proxy.
    if (config_.outbound_proxy)
      std::erase_if(candidates, [](const Multiaddr& a) { return !is_lan_multiaddr(a); });
  }
  std::optional<Error> last;
  for (const auto& candidate : candidates) {
    if (candidate.contains(Protocol::QuicV1)) {
      auto quic = co_await dial_quic(candidate, expected);
      // WrongPeerId ends the search at once. Were the loop to go on, a later candidate's Io error
      // would replace it in `last`, and finish_dial() could no longer tell that another peer had
      // answered.
      if (quic || quic.error().kind() == ErrorKind::WrongPeerId)
        co_return quic;
      last = quic.error();
      continue;
    }
    auto target = tcp_endpoint_of(candidate);
    if (!target) {
      last = target.error();
      continue;
    }
    // On the context's own executor, its stream on the swarm's strand (TcpStream).
    asio::ip::tcp::socket socket(strand_.get_inner_executor());
    // The coroutine reads its captures through the closure, so the closure is a named local that
    // outlives the call, not a temporary. as_tuple delivers a failed connect as an error code
    // instead of an exception.
    auto connect = [&]() -> Task<Expected<void>> {
      auto [ec] =
          co_await socket.async_connect(target->endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return fail(ErrorKind::Io,
                       fmt::format("connect to {}: {}", candidate.to_string(), ec.message()));
      }
      co_return Expected<void>{};
    };
    // Bounds the TCP connect on its own; a candidate that does not answer in time counts as failed
    // and the next one is tried.
    auto connected = co_await detail::with_timeout(connect(), config_.upgrade.upgrade_timeout,
                                                   "tcp connect", clock());
    if (!connected) {
      last = connected.error();
      continue;
    }
    set_connection_options(socket, config_.upgrade.tcp_user_timeout_ms);
    auto stream = std::make_unique<TcpStream>(std::move(socket), strand_);
    // Both addresses are read before the call below, because the stream is moved into it and the
    // evaluation order of arguments is unspecified.
    Multiaddr local = stream->local_address();
    Multiaddr remote = stream->remote_address();
    auto upgraded = co_await upgrade_outbound(std::move(stream), identity_, expected,
                                              std::move(local), std::move(remote), config_.upgrade);
    if (upgraded)
      co_return upgraded;
    if (upgraded.error().kind() == ErrorKind::WrongPeerId)
      co_return upgraded;
    last = upgraded.error();
  }
  co_return std::unexpected(last.value_or(Error(ErrorKind::Unsupported, "nothing to dial")));
}

Task<Expected<std::shared_ptr<Connection>>> Swarm::dial_quic(const Multiaddr& address,
                                                             std::optional<PeerId> expected) {
  if (!quic_)
    co_return fail(ErrorKind::Unsupported, "no QUIC transport for " + address.to_string());
  // The transport checks a /p2p suffix against the certificate's peer (WrongPeerId) and bounds
  // the handshake by its own time-out.
  const Multiaddr target = expected ? address.with_peer_id(*expected) : address;
  HALVO_CO_TRY_ASSIGN(auto quic, co_await quic_->dial(target, asio::any_io_executor(strand_)));
  auto connection = quic_libp2p_connection(quic, ConnectionDirection::Outbound, config_.upgrade);
  // The QUIC handshake has already succeeded here, so a failure to wrap the connection must close
  // it explicitly.
  if (!connection)
    quic->close();
  co_return connection;
}

// Returns the first open QUIC listener whose bound address is of the target's IP family, or null.
// The shared pointer lets a caller keep the listener across a wait even if its table entry goes
// away.
std::shared_ptr<QuicListener> Swarm::quic_listener_for(
    const asio::ip::udp::endpoint& target) const {
  for (const auto& [id, listener] : listeners_) {
    if (!listener->quic || listener->closed)
      continue;
    auto bound = quic_endpoint_of(listener->bound);
    if (bound && bound->endpoint.address().is_v4() == target.address().is_v4())
      return listener->quic;
  }
  return nullptr;
}

Task<Expected<std::shared_ptr<Connection>>> SwarmBehaviour::dial_quic_from_listener(
    const Multiaddr& address, const PeerId& peer) const {
  HALVO_CO_TRY_ASSIGN(const QuicEndpoint target,
                      quic_endpoint_of(address.without_trailing_peer_id()));
  auto listener = swarm_.quic_listener_for(target.endpoint);
  if (!listener)
    co_return fail(ErrorKind::Unsupported,
                   fmt::format("no QUIC listener to punch to {} from", address.to_string()));
  HALVO_CO_TRY_ASSIGN(auto quic, co_await listener->dial(target.endpoint, peer));
  auto connection =
      quic_libp2p_connection(quic, ConnectionDirection::Outbound, swarm_.config_.upgrade);
  if (!connection)
    quic->close();
  co_return connection;
}

Expected<void> SwarmBehaviour::send_quic_punch_packet(const Multiaddr& address) const {
  HALVO_TRY_ASSIGN(const QuicEndpoint target, quic_endpoint_of(address.without_trailing_peer_id()));
  auto listener = swarm_.quic_listener_for(target.endpoint);
  if (!listener)
    return fail(ErrorKind::Unsupported,
                fmt::format("no QUIC listener to punch to {} from", address.to_string()));
  return listener->send_punch_packet(target.endpoint);
}

// Ends a dial, with or without a winner; the workers' `done` flag keeps it to one call. The table
// entry and pending slot are released first, so the established limit and the is_dialing() test
// below no longer meet this dial.
void Swarm::finish_dial(const std::shared_ptr<DialState>& d) {
  dials_.erase(d->id);
  counter_.remove_pending(ConnectionDirection::Outbound);
  DialError error;
  if (d->winner) {
    auto c = d->winner;
    ConnectedPoint endpoint{ConnectedPoint::Role::Dialer, d->addresses[d->winner_index], {}};
    std::optional<DialError> refused;
    if (closed_) {
      error.kind = DialErrorKind::Aborted;
      refused = error;
    } else if (c->remote_peer() == local_peer_id()) {
      error.kind = DialErrorKind::LocalPeerId;
      error.endpoint = endpoint;
      refused = error;
    } else if (auto denied =
                   counter_.deny_established(c->remote_peer(), ConnectionDirection::Outbound)) {
      error.kind = DialErrorKind::Denied;
      error.cause = *denied;
      refused = error;
    }
    if (!refused) {
      // Reuses the dial's id, so the id dial() returned is also the connection's id.
      establish(std::move(c), d->id, std::move(endpoint));
      return;
    }
    spawn(close_connection_task(c), "close connection");
  } else if (closed_) {
    error.kind = DialErrorKind::Aborted;
  } else {
    error.kind = DialErrorKind::Transport;
    // Walks the addresses in list order, not in the order they failed. With Io, WrongPeerId, Io
    // the result is WrongPeerId with the second address as endpoint, and the collected transport
    // errors are dropped.
    for (std::size_t i = 0; i < d->addresses.size(); ++i) {
      if (!d->errors[i])
        continue;
      if (d->errors[i]->kind() == ErrorKind::WrongPeerId &&
          error.kind != DialErrorKind::WrongPeerId) {
        error.kind = DialErrorKind::WrongPeerId;
        error.endpoint = ConnectedPoint{ConnectedPoint::Role::Dialer, d->addresses[i], {}};
      }
      error.transport_errors.emplace_back(d->addresses[i], *d->errors[i]);
    }
    if (error.kind == DialErrorKind::WrongPeerId)
      error.transport_errors.clear();
  }
  emit(OutgoingConnectionError{d->id, d->peer, error});
  if (d->peer && !is_connected(*d->peer) && !is_dialing(*d->peer)) {
    for (auto* b : behaviours_)
      b->on_peer_unreachable(*d->peer);
  }
}

// ---- dialling through a relay ----

Task<Expected<std::shared_ptr<SwarmConnection>>> Swarm::relay_connection(CircuitAddress circuit) {
  if (auto existing = newest_connection(circuit.relay))
    co_return existing;
  HALVO_CO_TRY_ASSIGN_MAP(
      auto connection,
      co_await dial_address(circuit.relay_address.without_trailing_peer_id(), circuit.relay),
      [](Error error) { return error.with_context("relay connection"); });
  // Another dial may have reached the relay meanwhile; this connection is used all the same.
  std::optional<Error> refused;
  if (closed_)
    refused = Error(ErrorKind::ConnectionClosed, "swarm closed");
  else
    refused = counter_.deny_established(connection->remote_peer(), ConnectionDirection::Outbound);
  if (refused) {
    co_await connection->close();
    co_return std::unexpected(refused->with_context("relay connection"));
  }
  // The id is taken once the connection has passed the limits; unlike dial(), this path adds no
  // entry to `dials_` and raises no Dialing event.
  const ConnectionId id = next_connection_id_++;
  establish(connection, id,
            ConnectedPoint{ConnectedPoint::Role::Dialer, circuit.relay_address, {}});
  // Looked up again because establishing runs behaviour hooks, which may already have closed the
  // connection.
  auto it = connections_.find(id);
  if (it == connections_.end())
    co_return fail(ErrorKind::ConnectionClosed, "relay connection closed at once");
  co_return it->second;
}

Task<Expected<std::shared_ptr<Connection>>> Swarm::dial_via_relay(Multiaddr circuit_address) {
  HALVO_CO_TRY_ASSIGN(CircuitAddress circuit, parse_circuit_dial_address(circuit_address));
  // Copied out now, since `circuit` is moved into the call below and the event needs both ids.
  const PeerId relay_peer = circuit.relay;
  const PeerId destination = *circuit.destination;
  HALVO_CO_TRY_ASSIGN(const auto state, co_await relay_connection(std::move(circuit)));
  ++state->negotiating;  // the relay connection is busy until the circuit stands
  auto connection =
      co_await dial_through_relay(state->conn, circuit_address, identity_, config_.upgrade);
  --state->negotiating;
  // Restarts the relay connection's idle time after a failed attempt as well as a successful one.
  touch(*state);
  // Raised as soon as the circuit stands, so it also appears for a circuit that dial_worker() then
  // closes because another address won.
  if (connection)
    emit(RelayClientEvent{RelayClientEvent::OutboundCircuitEstablished{relay_peer, destination}});
  co_return connection;
}

}  // namespace halvo::libp2p
