// The swarm's circuit relay client: listening through a relay (a reservation per circuit
// listener), dialling through a relay, and accepting the connections a relay brings in.
#include "libp2p/swarm.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "libp2p/relay_client.h"
#include "libp2p/swarm_state.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::relay"};

// <relay transport>/p2p/R/p2p-circuit, from the address a connection to R was made on.
Multiaddr circuit_base(const Multiaddr& relay_address, const PeerId& relay) {
  return relay_address.without_trailing_peer_id().with_peer_id(relay).with(
      Component{Protocol::P2pCircuit, {}});
}

}  // namespace

// ---- listening through a relay ----

Expected<ListenerId> Swarm::listen_via_relay(const Multiaddr& address) {
  auto circuit = parse_circuit_listen_address(address);
  if (!circuit)
    return std::unexpected(circuit.error());
  if (circuit->relay == local_peer_id())
    return fail(ErrorKind::InvalidInput, "a node cannot be its own relay");
  auto listener = std::make_shared<ListenerState>(strand_);
  listener->id = next_listener_id_++;
  listener->bound = address;
  listener->relay = circuit->relay;
  listeners_[listener->id] = listener;
  asio::co_spawn(strand_, run_relay_listener(listener, std::move(*circuit)),
                 [self = shared_from_this()](std::exception_ptr) {});
  return listener->id;
}

Task<void> Swarm::run_relay_listener(std::shared_ptr<ListenerState> listener,
                                     CircuitAddress circuit) {
  auto relay = co_await relay_connection(circuit);
  if (listener->closed)
    co_return;  // removed while the relay was dialled
  if (!relay) {
    end_relay_listener(listener, relay.error());
    co_return;
  }
  listener->relay_connection = (*relay)->id;
  // The reservation outlives neither the swarm nor the listener: its callbacks hold weak
  // references and do nothing once either is gone or the listener was closed.
  std::weak_ptr<Swarm> weak_swarm = weak_from_this();
  std::weak_ptr<ListenerState> weak_listener = listener;
  auto with = [weak_swarm, weak_listener](auto body) {
    return [weak_swarm, weak_listener, body](const auto& value) {
      auto self = weak_swarm.lock();
      auto l = weak_listener.lock();
      if (self && l && !l->closed)
        body(*self, l, value);
    };
  };
  RelayReservationEvents events;
  events.on_accepted = with([](Swarm& self, const std::shared_ptr<ListenerState>& l,
                               const ReservationAccepted& accepted) {
    self.set_keep_alive(*l->relay_connection, l->keep_alive_reason(), true);
    self.emit(RelayClientEvent{RelayClientEvent::ReservationAccepted{
        accepted.relay, accepted.renewed, accepted.grant.limit}});
  });
  events.on_new_listen_address =
      with([](Swarm& self, const std::shared_ptr<ListenerState>& l, const Multiaddr& address) {
        l->addresses.push_back(address);
        self.emit(NewListenAddr{l->id, address});
      });
  events.on_expired_listen_address =
      with([](Swarm& self, const std::shared_ptr<ListenerState>& l, const Multiaddr& address) {
        std::erase(l->addresses, address);
        // While the reservation ends it reports every address expired, then closes.
        if (l->reservation && !l->reservation->holds_reservation())
          l->expired_on_close.push_back(address);
        self.emit(ExpiredListenAddr{l->id, address});
      });
  events.on_closed =
      with([](Swarm& self, const std::shared_ptr<ListenerState>& l,
              const std::optional<Error>& reason) { self.end_relay_listener(l, reason); });
  auto started =
      RelayReservation::start((*relay)->conn, listener->bound, config_.relay, std::move(events));
  if (!started) {
    end_relay_listener(listener, started.error());
    co_return;
  }
  listener->reservation = std::move(*started);
}

void Swarm::end_relay_listener(const std::shared_ptr<ListenerState>& listener,
                               std::optional<Error> reason) {
  if (listener->closed)
    return;
  listener->closed = true;
  listeners_.erase(listener->id);
  if (listener->relay_connection)
    set_keep_alive(*listener->relay_connection, listener->keep_alive_reason(), false);
  std::vector<Multiaddr> addresses = std::move(listener->expired_on_close);
  for (const auto& address : listener->addresses) {
    emit(ExpiredListenAddr{listener->id, address});
    addresses.push_back(address);
  }
  listener->addresses.clear();
  emit(ListenerClosed{listener->id, std::move(addresses), std::move(reason)});
  // This may run inside one of the reservation's own callbacks: let go of it afterwards.
  asio::post(strand_, [reservation = std::move(listener->reservation)] {});
}

// ---- the connection to a relay ----

Task<Expected<std::shared_ptr<Swarm::ConnectionState>>> Swarm::relay_connection(
    CircuitAddress circuit) {
  const auto existing = connections_to(circuit.relay);
  if (!existing.empty())
    co_return connections_[existing.back()];
  auto dialled =
      co_await dial_address(circuit.relay_address.without_trailing_peer_id(), circuit.relay);
  if (!dialled)
    co_return std::unexpected(dialled.error().with_context("relay connection"));
  auto connection = std::move(*dialled);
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
  const ConnectionId id = next_connection_id_++;
  establish(connection, id,
            ConnectedPoint{ConnectedPoint::Role::Dialer, circuit.relay_address, {}});
  auto it = connections_.find(id);
  if (it == connections_.end())
    co_return fail(ErrorKind::ConnectionClosed, "relay connection closed at once");
  co_return it->second;
}

// ---- dialling through a relay ----

Task<Expected<std::shared_ptr<Connection>>> Swarm::dial_via_relay(Multiaddr circuit_address) {
  auto circuit = parse_circuit_dial_address(circuit_address);
  if (!circuit)
    co_return std::unexpected(circuit.error());
  const PeerId relay_peer = circuit->relay;
  const PeerId destination = *circuit->destination;
  auto relay = co_await relay_connection(std::move(*circuit));
  if (!relay)
    co_return std::unexpected(relay.error());
  auto state = *relay;
  ++state->negotiating;  // the relay connection is busy until the circuit stands
  auto connection =
      co_await dial_through_relay(state->conn, circuit_address, identity_, config_.upgrade);
  --state->negotiating;
  touch(*state);
  if (connection)
    emit(RelayClientEvent{RelayClientEvent::OutboundCircuitEstablished{relay_peer, destination}});
  co_return connection;
}

// ---- connections a relay brings in ----

Task<void> Swarm::accept_relayed(std::shared_ptr<ConnectionState> relay,
                                 std::unique_ptr<YamuxStream> stop) {
  // Only a relay this node asked for a slot may hand it connections; any other peer speaking
  // the stop protocol is refused.
  auto listener_on_relay = [this, &relay] {
    return std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& l) {
      return l.second->relay && *l.second->relay == relay->peer && !l.second->closed;
    });
  };
  const auto listener = listener_on_relay();
  if (listener == listeners_.end()) {
    log_debug(kLog, "relayed connection refused: no circuit listener on this relay",
              {{"relay_peer_id", relay->peer.to_string()}});
    stop->reset();
    co_return;
  }
  const Multiaddr local = listener->second->bound;
  const Multiaddr base = circuit_base(relay->endpoint.remote_address(), relay->peer);
  const ConnectionId id = next_connection_id_++;
  emit(IncomingConnection{id, local, base});
  if (auto denied = counter_.deny_pending(ConnectionDirection::Inbound)) {
    emit(IncomingConnectionError{id, local, base, *denied});
    stop->reset();
    co_return;
  }
  counter_.add_pending(ConnectionDirection::Inbound);
  auto relayed =
      co_await accept_relayed_connection(relay->conn, std::move(stop), identity_, config_.upgrade);
  counter_.remove_pending(ConnectionDirection::Inbound);
  if (!relayed) {
    emit(IncomingConnectionError{id, local, base, relayed.error()});
    co_return;
  }
  auto connection = std::move(*relayed);
  const PeerId source = connection->remote_peer();
  std::optional<Error> refused;
  if (closed_)
    refused = Error(ErrorKind::ConnectionClosed, "swarm closed");
  else if (listener_on_relay() == listeners_.end())
    refused = Error(ErrorKind::ConnectionClosed, "the circuit listener closed meanwhile");
  else if (source == local_peer_id())
    refused = Error(ErrorKind::InvalidInput, "the remote is this node");
  else
    refused = counter_.deny_established(source, ConnectionDirection::Inbound);
  if (refused) {
    emit(IncomingConnectionError{id, local, base, *refused});
    co_await connection->close();
    co_return;
  }
  emit(RelayClientEvent{RelayClientEvent::InboundCircuitEstablished{relay->peer, source}});
  establish(std::move(connection), id,
            ConnectedPoint{ConnectedPoint::Role::Listener, local, base.with_peer_id(source)});
}

}  // namespace halvo::libp2p
