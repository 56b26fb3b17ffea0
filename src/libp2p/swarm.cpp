#include "libp2p/swarm.h"
#include "libp2p/swarm_state.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/version.h"
#include "libp2p/address_watch.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/multistream.h"
#include "libp2p/ping.h"
#include "libp2p/rr_codec.h"
#include "libp2p/tcp_stream.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {

namespace {

const core::Logger kLog{"halvo::libp2p::swarm"};

using Clock = SwarmClock;

}  // namespace

std::string node_agent_version() {
  return fmt::format("halvo/{}", core::kVersion);
}

RequestResponseConfig RequestResponseConfig::from(const OwnProtocol& row) {
  RequestResponseConfig c;
  c.member = std::string(row.member);
  for (auto id : row.protocol_ids())
    c.protocols.emplace_back(id);
  c.request_limit = row.request_limit;
  c.response_limit = row.response_limit;
  c.timeout = row.timeout;
  c.max_concurrent_streams = row.max_concurrent_streams;
  c.direction = row.direction;
  return c;
}

Task<void> close_connection_task(std::shared_ptr<Connection> c) {
  co_await c->close();
}

std::shared_ptr<Swarm> Swarm::create(asio::io_context& io, Keypair identity, SwarmConfig config) {
  std::shared_ptr<Swarm> swarm(new Swarm(io, std::move(identity), std::move(config)));
  swarm->start_mdns();
  return swarm;
}

Swarm::Swarm(asio::io_context& io, Keypair identity, SwarmConfig config)
    : io_(io),
      strand_(asio::make_strand(io)),
      identity_(std::move(identity)),
      config_(std::move(config)),
      counter_(config_.limits),
      event_ready_(strand_) {
  if (config_.identify.agent_version.empty())
    config_.identify.agent_version = node_agent_version();
  if (config_.dial_concurrency == 0)
    config_.dial_concurrency = 1;
  websocket_ = std::make_unique<WebSocketTransport>(io_, identity_, config_.blocking_pool,
                                                    config_.websocket, config_.upgrade);
}

Swarm::~Swarm() = default;

// ---- events ----

void Swarm::emit(SwarmEvent event) {
  events_.push_back(std::move(event));
  event_ready_.notify();
}

Task<SwarmEvent> Swarm::next_event() {
  while (events_.empty())
    (void)co_await event_ready_.wait();
  SwarmEvent e = std::move(events_.front());
  events_.pop_front();
  co_return e;
}

std::optional<SwarmEvent> Swarm::poll_event() {
  if (events_.empty())
    return std::nullopt;
  SwarmEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// ---- listening ----

Expected<ListenerId> Swarm::listen_on(const Multiaddr& address) {
  if (closed_)
    return fail(ErrorKind::ConnectionClosed, "swarm closed");
  if (address.contains(Protocol::P2pCircuit))
    return listen_via_relay(address);
  auto target = tcp_endpoint_of(address);
  if (!target)
    return std::unexpected(target.error());
  auto listener = std::make_shared<ListenerState>(strand_);
  boost::system::error_code ec;
  listener->acceptor.open(target->endpoint.protocol(), ec);
  if (!ec)
    listener->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    listener->acceptor.bind(target->endpoint, ec);
  if (!ec)
    listener->acceptor.listen(kTcpListenBacklog, ec);
  if (ec) {
    return fail(ErrorKind::Io, fmt::format("listen on {}: {}", address.to_string(), ec.message()));
  }
  listener->id = next_listener_id_++;
  listener->bound = tcp_endpoint_address(listener->acceptor.local_endpoint(ec));
  listener->addresses = expand(listener->bound);
  listeners_[listener->id] = listener;
  if (target->endpoint.address().is_unspecified() && config_.watch_interface_addresses &&
      !address_watch_) {
    auto watch = AddressWatch::open(strand_);
    if (watch) {
      address_watch_ = *watch;
      std::weak_ptr<Swarm> weak = weak_from_this();
      address_watch_->start([weak] {
        if (auto self = weak.lock())
          self->refresh_listen_addresses();
      });
    } else {
      log_warn(kLog, "interface address changes are not followed",
               {{"err", watch.error().message()}});
    }
  }
  for (const auto& a : listener->addresses)
    emit(NewListenAddr{listener->id, a});
  asio::co_spawn(strand_, accept_loop(listener),
                 [self = shared_from_this()](std::exception_ptr) {});
  return listener->id;
}

bool Swarm::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end())
    return false;
  auto listener = it->second;
  if (listener->is_circuit()) {
    // The slot at the relay simply runs out: circuit relay v2 has no message to give it back.
    if (listener->reservation)
      listener->reservation->close();
    end_relay_listener(listener, std::nullopt);
    return true;
  }
  listeners_.erase(it);
  listener->closed = true;
  boost::system::error_code ec;
  listener->acceptor.close(ec);
  for (const auto& a : listener->addresses)
    emit(ExpiredListenAddr{id, a});
  emit(ListenerClosed{id, listener->addresses, std::nullopt});
  return true;
}

std::vector<Multiaddr> Swarm::expand(const Multiaddr& bound) const {
  if (!config_.interface_addresses)
    return expand_listen_address(bound);
  auto endpoint = tcp_endpoint_of(bound);
  if (!endpoint)
    return {bound};
  return expand_listen_address(bound,
                               config_.interface_addresses(endpoint->endpoint.address().is_v6()));
}

void Swarm::refresh_listen_addresses() {
  for (auto& [id, listener] : listeners_) {
    if (listener->is_circuit())
      continue;  // its addresses are the relay's
    auto now = expand(listener->bound);
    for (const auto& old : listener->addresses) {
      if (std::find(now.begin(), now.end(), old) == now.end())
        emit(ExpiredListenAddr{id, old});
    }
    for (const auto& fresh : now) {
      if (std::find(listener->addresses.begin(), listener->addresses.end(), fresh) ==
          listener->addresses.end())
        emit(NewListenAddr{id, fresh});
    }
    listener->addresses = std::move(now);
  }
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : listeners_)
    out.insert(out.end(), l->addresses.begin(), l->addresses.end());
  return out;
}

Task<void> Swarm::accept_loop(std::shared_ptr<ListenerState> listener) {
  while (!listener->closed) {
    auto [ec, socket] =
        co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (listener->closed)
      co_return;
    if (ec == asio::error::operation_aborted)
      break;
    if (ec) {
      // Out of descriptors and the like: this remote is lost, listening goes on.
      emit(ListenerError{listener->id, Error(ErrorKind::Io, "accept: " + ec.message())});
      continue;
    }
    boost::system::error_code opt;
    socket.set_option(asio::ip::tcp::no_delay(true), opt);
    auto stream = std::make_unique<TcpStream>(std::move(socket));
    Multiaddr local = stream->local_address();
    Multiaddr remote = stream->remote_address();
    const ConnectionId id = next_connection_id_++;
    emit(IncomingConnection{id, local, remote});
    if (auto denied = counter_.deny_pending(ConnectionDirection::Inbound)) {
      emit(IncomingConnectionError{id, local, remote, *denied});
      continue;  // the socket closes here
    }
    counter_.add_pending(ConnectionDirection::Inbound);
    asio::co_spawn(strand_,
                   upgrade_inbound_connection(listener, std::move(stream), id, local, remote),
                   [self = shared_from_this()](std::exception_ptr) {});
  }
  if (!listener->closed && listeners_.erase(listener->id) > 0) {
    // The acceptor failed for good.
    listener->closed = true;
    for (const auto& a : listener->addresses)
      emit(ExpiredListenAddr{listener->id, a});
    emit(ListenerClosed{listener->id, listener->addresses,
                        Error(ErrorKind::Io, "listener stopped accepting")});
  }
}

Task<void> Swarm::upgrade_inbound_connection(std::shared_ptr<ListenerState> listener,
                                             std::unique_ptr<ByteStream> stream, ConnectionId id,
                                             Multiaddr local, Multiaddr remote) {
  (void)listener;
  auto connection =
      co_await upgrade_inbound(std::move(stream), identity_, local, remote, config_.upgrade);
  counter_.remove_pending(ConnectionDirection::Inbound);
  if (!connection) {
    emit(IncomingConnectionError{id, local, remote, connection.error()});
    co_return;
  }
  auto c = std::move(*connection);
  std::optional<Error> refused;
  if (closed_)
    refused = Error(ErrorKind::ConnectionClosed, "swarm closed");
  else if (c->remote_peer() == local_peer_id())
    refused = Error(ErrorKind::InvalidInput, "the remote is this node");
  else
    refused = counter_.deny_established(c->remote_peer(), ConnectionDirection::Inbound);
  if (refused) {
    emit(IncomingConnectionError{id, local, remote, *refused});
    co_await c->close();
    co_return;
  }
  establish(std::move(c), id,
            ConnectedPoint{ConnectedPoint::Role::Listener, std::move(local), std::move(remote)});
}

// ---- dialling ----

std::expected<ConnectionId, DialError> Swarm::dial(DialOpts opts) {
  DialError refusal;
  if (closed_) {
    refusal.kind = DialErrorKind::Aborted;
    return std::unexpected(refusal);
  }
  std::vector<Multiaddr> addresses;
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
  auto d = std::make_shared<DialState>();
  d->id = next_connection_id_++;
  d->peer = opts.peer;
  d->addresses = std::move(addresses);
  d->errors.resize(d->addresses.size());
  dials_[d->id] = d;
  counter_.add_pending(ConnectionDirection::Outbound);
  emit(Dialing{d->peer, d->id});
  asio::co_spawn(strand_, run_dial(d), [self = shared_from_this()](std::exception_ptr) {});
  return d->id;
}

Task<void> Swarm::run_dial(std::shared_ptr<DialState> d) {
  const std::size_t workers = std::min(config_.dial_concurrency, d->addresses.size());
  d->running = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(strand_, dial_worker(d), [self = shared_from_this()](std::exception_ptr) {});
  }
  co_return;
}

Task<void> Swarm::dial_worker(std::shared_ptr<DialState> d) {
  while (!d->done && !closed_ && d->next < d->addresses.size()) {
    const std::size_t i = d->next++;
    const Multiaddr& address = d->addresses[i];
    std::optional<PeerId> expected = address.trailing_peer_id();
    auto connection = co_await dial_address(address.without_trailing_peer_id(), expected);
    if (connection) {
      if (d->done || closed_) {
        // Another address won (or the swarm stopped) meanwhile.
        co_await (*connection)->close();
        continue;
      }
      d->done = true;
      d->winner = std::move(*connection);
      d->winner_index = i;
      finish_dial(d);
      co_return;
    }
    d->errors[i] = connection.error();
  }
  if (--d->running == 0 && !d->done) {
    d->done = true;
    finish_dial(d);
  }
}

Task<Expected<std::shared_ptr<Connection>>> Swarm::dial_address(Multiaddr address,
                                                                std::optional<PeerId> expected) {
  Multiaddr full = address;
  if (expected)
    full = address.with_peer_id(*expected);
  if (address.contains(Protocol::P2pCircuit))
    co_return co_await dial_via_relay(std::move(full));
  if (is_websocket_address(address)) {
    // Before the DNS step: the WebSocket transport resolves the name itself, so that TLS can
    // check the certificate against it.
    co_return co_await websocket_->dial(full, strand_);
  }
  std::vector<Multiaddr> candidates{address};
  const auto first = address.components();
  if (!first.empty() &&
      (first[0].protocol == Protocol::Dns || first[0].protocol == Protocol::Dns4 ||
       first[0].protocol == Protocol::Dns6)) {
    if (config_.blocking_pool == nullptr) {
      co_return fail(ErrorKind::Unsupported,
                     fmt::format("no resolver for {}", address.to_string()));
    }
    auto resolved = co_await resolve_dns_address(address, *config_.blocking_pool);
    if (!resolved)
      co_return std::unexpected(resolved.error());
    candidates = std::move(*resolved);
  }
  std::optional<Error> last;
  for (const auto& candidate : candidates) {
    auto target = tcp_endpoint_of(candidate);
    if (!target) {
      last = target.error();
      continue;
    }
    asio::ip::tcp::socket socket(strand_);
    auto connect = [&]() -> Task<Expected<void>> {
      auto [ec] =
          co_await socket.async_connect(target->endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return fail(ErrorKind::Io,
                       fmt::format("connect to {}: {}", candidate.to_string(), ec.message()));
      }
      co_return Expected<void>{};
    };
    auto connected =
        co_await detail::with_timeout(connect(), config_.upgrade.upgrade_timeout, "tcp connect");
    if (!connected) {
      last = connected.error();
      continue;
    }
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto stream = std::make_unique<TcpStream>(std::move(socket));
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
      establish(std::move(c), d->id, std::move(endpoint));
      return;
    }
    asio::co_spawn(strand_, close_connection_task(c),
                   [self = shared_from_this()](std::exception_ptr) {});
  } else if (closed_) {
    error.kind = DialErrorKind::Aborted;
  } else {
    error.kind = DialErrorKind::Transport;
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
  if (d->peer && !is_connected(*d->peer) && !is_dialing(*d->peer))
    fail_queued(*d->peer);
}

// ---- connections ----

void Swarm::establish(std::shared_ptr<Connection> connection, ConnectionId id,
                      ConnectedPoint endpoint) {
  auto state = std::make_shared<ConnectionState>(connection->remote_peer());
  state->id = id;
  state->direction = connection->direction();
  state->conn = std::move(connection);
  state->endpoint = std::move(endpoint);
  state->rr_active.assign(behaviours_.size(), 0);
  counter_.add_established(state->peer, state->direction);
  connections_[id] = state;
  emit(ConnectionEstablished{state->peer, id, state->endpoint, connections_to(state->peer).size()});
  auto done = [self = shared_from_this()](std::exception_ptr) {};
  asio::co_spawn(strand_, watch_closed(state), done);
  asio::co_spawn(strand_, inbound_streams(state), done);
  asio::co_spawn(strand_, idle_watch(state), done);
  asio::co_spawn(strand_, identify_remote(state), done);
  if (config_.ping.enabled)
    asio::co_spawn(strand_, ping_loop(state), done);
  flush_queued(state->peer);
}

Task<void> Swarm::watch_closed(std::shared_ptr<ConnectionState> state) {
  Error why = co_await state->conn->session().wait_closed();
  if (!state->closing)
    state->cause = why;
  on_connection_closed(state);
}

void Swarm::on_connection_closed(const std::shared_ptr<ConnectionState>& state) {
  if (state->reported)
    return;
  state->reported = true;
  state->closing = true;
  connections_.erase(state->id);
  counter_.remove_established(state->peer, state->direction);
  // Inbound requests waiting for an answer on this connection can no longer be answered.
  std::vector<std::pair<std::size_t, InboundRequestId>> lost;
  for (const auto& [key, pending] : inbound_) {
    if (pending->state == state)
      lost.push_back(key);
  }
  for (const auto& key : lost)
    fail_inbound(key.first, key.second, InboundFailure{InboundFailureKind::ConnectionClosed, {}});
  emit(ConnectionClosed{state->peer, state->id, state->endpoint, connections_to(state->peer).size(),
                        state->cause});
}

void Swarm::close_with(ConnectionState& state, std::optional<Error> cause) {
  if (state.closing)
    return;
  state.closing = true;
  state.cause = std::move(cause);
  asio::co_spawn(strand_, close_connection_task(state.conn),
                 [self = shared_from_this()](std::exception_ptr) {});
}

bool Swarm::close_connection(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second->closing)
    return false;
  close_with(*it->second, std::nullopt);
  return true;
}

bool Swarm::disconnect_peer_id(const PeerId& peer) {
  bool any = false;
  for (auto id : connections_to(peer))
    any = close_connection(id) || any;
  return any;
}

bool Swarm::is_connected(const PeerId& peer) const {
  return !connections_to(peer).empty();
}

bool Swarm::is_dialing(const PeerId& peer) const {
  return std::any_of(dials_.begin(), dials_.end(),
                     [&](const auto& d) { return d.second->peer && *d.second->peer == peer; });
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : connections_) {
    if (!c->closing && std::find(out.begin(), out.end(), c->peer) == out.end())
      out.push_back(c->peer);
  }
  return out;
}

std::vector<ConnectionId> Swarm::connections_to(const PeerId& peer) const {
  std::vector<ConnectionId> out;
  for (const auto& [id, c] : connections_) {
    if (!c->closing && c->peer == peer)
      out.push_back(id);
  }
  return out;
}

std::shared_ptr<Connection> Swarm::connection(ConnectionId id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second->conn;
}

void Swarm::add_peer_address(const PeerId& peer, const Multiaddr& address) {
  auto& list = address_book_[peer];
  if (std::find(list.begin(), list.end(), address) == list.end())
    list.push_back(address);
}

void Swarm::set_keep_alive(ConnectionId id, const std::string& reason, bool keep) {
  auto it = connections_.find(id);
  if (it == connections_.end())
    return;
  if (keep)
    it->second->keep_alive.insert(reason);
  else
    it->second->keep_alive.erase(reason);
  touch(*it->second);
}

void Swarm::touch(ConnectionState& state) {
  state.idle_since = Clock::now();
}

bool Swarm::is_idle(const ConnectionState& state) const {
  if (state.rr_total > 0 || !state.keep_alive.empty() || state.negotiating > 0)
    return false;
  const std::size_t streams = state.conn->session().stream_count();
  return streams <= state.ping_streams;
}

Task<void> Swarm::idle_watch(std::shared_ptr<ConnectionState> state) {
  const auto limit = config_.idle_connection_timeout;
  // While busy, look again often enough that the idle time is measured from the end of the
  // last activity within a small fraction of the limit.
  const auto poll =
      std::min<Clock::duration>(limit / 8 + std::chrono::milliseconds(1), std::chrono::seconds(5));
  asio::steady_timer timer(strand_);
  touch(*state);
  while (!state->closing) {
    const bool idle = is_idle(*state);
    if (!idle)
      state->idle_since = Clock::now();
    else if (Clock::now() >= state->idle_since + limit) {
      close_with(*state, Error(ErrorKind::Timeout,
                               fmt::format("connection idle for {} ms", limit.count())));
      co_return;
    }
    timer.expires_at(idle ? std::min(state->idle_since + limit, Clock::now() + poll)
                          : Clock::now() + poll);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// ---- own streams ----

void Swarm::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  handlers_[protocol] = std::move(handler);
}

Task<Expected<NegotiatedStream>> Swarm::open_stream(const PeerId& peer,
                                                    std::vector<std::string> protocols) {
  auto ids = connections_to(peer);
  if (ids.empty())
    co_return fail(ErrorKind::ConnectionClosed, "not connected to " + peer.to_string());
  auto state = connections_[ids.back()];
  ++state->negotiating;
  auto stream = co_await state->conn->open_stream(protocols);
  --state->negotiating;
  touch(*state);
  co_return stream;
}

std::vector<std::string> Swarm::supported_protocols() const {
  std::vector<std::string> out{std::string(kIdentifyProtocol), std::string(kIdentifyPushProtocol),
                               std::string(kCircuitStopProtocol)};
  if (config_.ping.enabled)
    out.emplace_back(kPingProtocol);
  for (const auto& b : behaviours_) {
    if (b.config.direction != ProtocolDirection::Both)
      continue;
    out.insert(out.end(), b.config.protocols.begin(), b.config.protocols.end());
  }
  for (const auto& [protocol, handler] : handlers_)
    out.push_back(protocol);
  return out;
}

Task<void> Swarm::inbound_streams(std::shared_ptr<ConnectionState> state) {
  while (true) {
    auto raw = co_await state->conn->accept_raw_stream();
    if (!raw)
      co_return;
    if (state->closing)
      continue;  // dropped, and so reset
    if (state->negotiating >= config_.max_negotiating_inbound_streams) {
      log_debug(kLog, "inbound stream dropped: too many negotiating",
                {{"peer", state->peer.to_string()}});
      continue;
    }
    asio::co_spawn(strand_, handle_inbound_stream(state, std::move(*raw)),
                   [self = shared_from_this()](std::exception_ptr) {});
  }
}

Task<void> Swarm::handle_inbound_stream(std::shared_ptr<ConnectionState> state,
                                        std::unique_ptr<YamuxStream> stream) {
  const std::vector<std::string> supported = supported_protocols();
  ++state->negotiating;
  auto negotiated = co_await state->conn->negotiate_inbound(std::move(stream), supported);
  --state->negotiating;
  touch(*state);
  if (!negotiated)
    co_return;
  const std::string& protocol = negotiated->protocol;
  if (protocol == kIdentifyProtocol) {
    co_await serve_identify(state, std::move(negotiated->stream));
    co_return;
  }
  if (protocol == kIdentifyPushProtocol) {
    co_await receive_identify_push(state, std::move(negotiated->stream));
    co_return;
  }
  if (protocol == kCircuitStopProtocol) {
    co_await accept_relayed(state, std::move(negotiated->stream));
    co_return;
  }
  if (protocol == kPingProtocol && config_.ping.enabled) {
    ++state->ping_streams;
    co_await serve_ping(*negotiated->stream);
    --state->ping_streams;
    co_return;
  }
  for (std::size_t b = 0; b < behaviours_.size(); ++b) {
    const auto& c = behaviours_[b].config;
    if (c.direction == ProtocolDirection::Both &&
        std::find(c.protocols.begin(), c.protocols.end(), protocol) != c.protocols.end()) {
      co_await run_inbound(state, b, std::move(*negotiated));
      co_return;
    }
  }
  if (auto it = handlers_.find(protocol); it != handlers_.end()) {
    auto handler = it->second;
    co_await handler(std::move(*negotiated), state->peer, state->id);
    touch(*state);
  }
}

// ---- shutdown ----

void Swarm::close() {
  if (closed_)
    return;
  closed_ = true;
  std::vector<ListenerId> listeners;
  for (const auto& [id, l] : listeners_)
    listeners.push_back(id);
  for (auto id : listeners)
    remove_listener(id);
  if (address_watch_)
    address_watch_->close();
  if (mdns_)
    mdns_->close();
  for (auto& [id, c] : connections_)
    close_with(*c, std::nullopt);
}

}  // namespace halvo::libp2p
