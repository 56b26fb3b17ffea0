#include "libp2p/relay_listening.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/try.h"
#include "libp2p/relay_client.h"
#include "libp2p/swarm.h"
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

std::string RelayClientEvent::debug() const {
  struct Visitor {
    std::string operator()(const ReservationAccepted& e) const {
      std::string limit = "None";
      if (e.limit) {
        limit = fmt::format(
            "Some(Limit {{ duration: {}, data: {} }})",
            e.limit->duration ? fmt::format("{}s", e.limit->duration->count() / 1000)
                              : std::string("None"),
            e.limit->data_bytes ? std::to_string(*e.limit->data_bytes) : std::string("None"));
      }
      return fmt::format("ReservationReqAccepted {{ relay_peer_id: {}, renewal: {}, limit: {} }}",
                         e.relay.to_string(), e.renewed, limit);
    }
    std::string operator()(const OutboundCircuitEstablished& e) const {
      return fmt::format("OutboundCircuitEstablished {{ relay_peer_id: {}, destination: {} }}",
                         e.relay.to_string(), e.destination.to_string());
    }
    std::string operator()(const InboundCircuitEstablished& e) const {
      return fmt::format("InboundCircuitEstablished {{ relay_peer_id: {}, src_peer_id: {} }}",
                         e.relay.to_string(), e.source.to_string());
    }
  };
  return std::visit(Visitor{}, kind);
}

// One circuit listener: the relay, the connection to it once made, and the reservation on it.
struct RelayListening::Listener {
  explicit Listener(PeerId r) : relay(std::move(r)) {}
  ListenerId id = 0;
  Multiaddr bound;  // the circuit listen address
  PeerId relay;
  std::vector<Multiaddr> addresses;
  bool closed = false;
  std::optional<ConnectionId> relay_connection;
  std::shared_ptr<RelayReservation> reservation;
  std::vector<Multiaddr> expired_on_close;  // reported by the reservation as it ended

  // The keep-alive reason this listener holds on its relay connection.
  [[nodiscard]] std::string keep_alive_reason() const {
    return "relay reservation " + std::to_string(id);
  }
};

RelayListening::RelayListening(Swarm& swarm, RelayReservationConfig config)
    : SwarmBehaviour(swarm), config_(config) {}

RelayListening::~RelayListening() = default;

void RelayListening::add_protocols(std::vector<std::string>& out) const {
  out.emplace_back(kCircuitStopProtocol);
}

bool RelayListening::serves(std::string_view protocol) const {
  return protocol == kCircuitStopProtocol;
}

Task<void> RelayListening::serve(std::shared_ptr<SwarmConnection> connection,
                                 NegotiatedStream stream) {
  co_await accept_relayed(std::move(connection), std::move(stream.stream));
}

void RelayListening::add_listen_addresses(std::vector<Multiaddr>& out) const {
  for (const auto& [id, l] : listeners_)
    out.insert(out.end(), l->addresses.begin(), l->addresses.end());
}

// ---- listening through a relay ----

Expected<ListenerId> RelayListening::listen(const Multiaddr& address) {
  HALVO_TRY_ASSIGN(CircuitAddress circuit, parse_circuit_listen_address(address));
  if (circuit.relay == swarm().local_peer_id())
    return fail(ErrorKind::InvalidInput, "a node cannot be its own relay");
  auto listener = std::make_shared<Listener>(circuit.relay);
  listener->id = next_listener_id();
  listener->bound = address;
  listeners_[listener->id] = listener;
  spawn(run_listener(listener, std::move(circuit)), "circuit listener");
  return listener->id;
}

bool RelayListening::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end())
    return false;
  auto listener = it->second;
  // The slot at the relay simply runs out: circuit relay v2 has no message to give it back.
  if (listener->reservation)
    listener->reservation->close();
  end_listener(listener, std::nullopt);
  return true;
}

void RelayListening::on_close() {
  std::vector<ListenerId> ids;
  for (const auto& [id, l] : listeners_)
    ids.push_back(id);
  for (auto id : ids)
    remove_listener(id);
}

Task<void> RelayListening::run_listener(std::shared_ptr<Listener> listener,
                                        CircuitAddress circuit) {
  auto relay = co_await relay_connection(circuit);
  if (listener->closed)
    co_return;  // removed while the relay was dialled
  if (!relay) {
    end_listener(listener, relay.error());
    co_return;
  }
  listener->relay_connection = (*relay)->id;
  // The reservation outlives neither the swarm nor the listener: its callbacks hold weak
  // references and do nothing once either is gone or the listener was closed. This behaviour
  // lives as long as its swarm.
  std::weak_ptr<Swarm> weak_swarm = swarm().weak_from_this();
  std::weak_ptr<Listener> weak_listener = listener;
  auto with = [this, weak_swarm, weak_listener](auto body) {
    return [this, weak_swarm, weak_listener, body](const auto& value) {
      auto self = weak_swarm.lock();
      auto l = weak_listener.lock();
      if (self && l && !l->closed)
        body(*this, l, value);
    };
  };
  RelayReservationEvents events;
  events.on_accepted = with([](RelayListening& self, const std::shared_ptr<Listener>& l,
                               const ReservationAccepted& accepted) {
    self.swarm().set_keep_alive(*l->relay_connection, l->keep_alive_reason(), true);
    self.emit(RelayClientEvent{RelayClientEvent::ReservationAccepted{
        accepted.relay, accepted.renewed, accepted.grant.limit}});
  });
  events.on_new_listen_address =
      with([](RelayListening& self, const std::shared_ptr<Listener>& l, const Multiaddr& address) {
        l->addresses.push_back(address);
        self.emit(NewListenAddr{l->id, address});
      });
  events.on_expired_listen_address =
      with([](RelayListening& self, const std::shared_ptr<Listener>& l, const Multiaddr& address) {
        std::erase(l->addresses, address);
        // While the reservation ends it reports every address expired, then closes.
        if (l->reservation && !l->reservation->holds_reservation())
          l->expired_on_close.push_back(address);
        self.emit(ExpiredListenAddr{l->id, address});
      });
  events.on_closed = with([](RelayListening& self, const std::shared_ptr<Listener>& l,
                             const std::optional<Error>& reason) { self.end_listener(l, reason); });
  auto started =
      RelayReservation::start((*relay)->conn, listener->bound, config_, std::move(events));
  if (!started) {
    end_listener(listener, started.error());
    co_return;
  }
  listener->reservation = std::move(*started);
}

void RelayListening::end_listener(const std::shared_ptr<Listener>& listener,
                                  std::optional<Error> reason) {
  if (listener->closed)
    return;
  listener->closed = true;
  listeners_.erase(listener->id);
  if (listener->relay_connection)
    swarm().set_keep_alive(*listener->relay_connection, listener->keep_alive_reason(), false);
  std::vector<Multiaddr> addresses = std::move(listener->expired_on_close);
  for (const auto& address : listener->addresses) {
    emit(ExpiredListenAddr{listener->id, address});
    addresses.push_back(address);
  }
  listener->addresses.clear();
  emit(ListenerClosed{listener->id, std::move(addresses), std::move(reason)});
  // This may run inside one of the reservation's own callbacks: let go of it afterwards.
  asio::post(swarm().executor(), [reservation = std::move(listener->reservation)] {});
}

// ---- connections a relay brings in ----

const RelayListening::Listener* RelayListening::listener_on(const PeerId& relay) const {
  for (const auto& [id, l] : listeners_) {
    if (l->relay == relay && !l->closed)
      return l.get();
  }
  return nullptr;
}

Task<void> RelayListening::accept_relayed(std::shared_ptr<SwarmConnection> relay,
                                          std::unique_ptr<ByteStream> stop) {
  // Only a relay this node asked for a slot may hand it connections; any other peer speaking
  // the stop protocol is refused.
  const Listener* listener = listener_on(relay->peer);
  if (listener == nullptr) {
    log_debug(kLog, "relayed connection refused: no circuit listener on this relay",
              {{"relay_peer_id", relay->peer.to_string()}});
    stop->reset();
    co_return;
  }
  const Multiaddr local = listener->bound;
  const Multiaddr base = circuit_base(relay->endpoint.remote_address(), relay->peer);
  const ConnectionId id = next_connection_id();
  emit(IncomingConnection{id, local, base});
  if (auto denied = limits().deny_pending(ConnectionDirection::Inbound)) {
    emit(IncomingConnectionError{id, local, base, *denied});
    stop->reset();
    co_return;
  }
  limits().add_pending(ConnectionDirection::Inbound);
  auto relayed = co_await accept_relayed_connection(relay->conn, std::move(stop),
                                                    swarm().identity(), swarm().config().upgrade);
  limits().remove_pending(ConnectionDirection::Inbound);
  if (!relayed) {
    emit(IncomingConnectionError{id, local, base, relayed.error()});
    co_return;
  }
  auto connection = std::move(*relayed);
  const PeerId source = connection->remote_peer();
  std::optional<Error> refused;
  if (swarm_closed())
    refused = Error(ErrorKind::ConnectionClosed, "swarm closed");
  else if (listener_on(relay->peer) == nullptr)
    refused = Error(ErrorKind::ConnectionClosed, "the circuit listener closed meanwhile");
  else if (source == swarm().local_peer_id())
    refused = Error(ErrorKind::InvalidInput, "the remote is this node");
  else
    refused = limits().deny_established(source, ConnectionDirection::Inbound);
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
