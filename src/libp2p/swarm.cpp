#include "libp2p/swarm.h"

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

using Clock = std::chrono::steady_clock;

// One multistream-select message ("<uvarint len><text>\n"), read byte by byte so that nothing
// after it is consumed.
Task<Expected<std::string>> read_multistream_message(ByteStream& stream) {
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t byte = 0;
    HALVO_LIBP2P_CO_TRY(co_await read_exact(stream, std::span(&byte, 1)));
    length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0)
      break;
    if (shift >= 7)
      co_return fail(ErrorKind::Protocol, "multistream message length too large");
  }
  if (length == 0 || length > kMaxMultistreamMessage)
    co_return fail(ErrorKind::Protocol, fmt::format("multistream message of {} bytes", length));
  std::string text(static_cast<std::size_t>(length), '\0');
  HALVO_LIBP2P_CO_TRY(co_await read_exact(
      stream, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
  if (text.back() != '\n')
    co_return fail(ErrorKind::Protocol, "multistream message does not end with a newline");
  text.pop_back();
  co_return text;
}

// Coroutines take what they use as parameters: a capturing lambda would be gone by the time a
// spawned coroutine first runs.
Task<void> close_connection_task(std::shared_ptr<Connection> c) {
  co_await c->close();
}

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
  Clock::time_point idle_since = Clock::now();
};

struct Swarm::ListenerState {
  explicit ListenerState(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  ListenerId id = 0;
  asio::ip::tcp::acceptor acceptor;
  Multiaddr bound;
  std::vector<Multiaddr> addresses;
  bool closed = false;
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
  Clock::time_point deadline;
  asio::steady_timer timer;
};

std::shared_ptr<Swarm> Swarm::create(asio::io_context& io, Keypair identity, SwarmConfig config) {
  return std::shared_ptr<Swarm>(new Swarm(io, std::move(identity), std::move(config)));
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
    if (opts.peer && !a.last_peer_id())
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
    std::optional<PeerId> expected = address.last_peer_id();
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
  std::vector<std::string> out{std::string(kIdentifyProtocol), std::string(kIdentifyPushProtocol)};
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

// ---- identify ----

IdentifyInfo Swarm::local_identify(const ConnectionState& state) const {
  IdentifyInfo info;
  info.public_key = identity_.public_key();
  info.protocol_version = config_.identify.protocol_version;
  info.agent_version = config_.identify.agent_version;
  info.listen_addrs = listen_addresses();
  info.protocols = supported_protocols();
  info.observed_addr = state.endpoint.remote_address().without_trailing_peer_id();
  return info;
}

Task<void> Swarm::identify_remote(std::shared_ptr<ConnectionState> state) {
  const std::vector<std::string> protocols{std::string(kIdentifyProtocol)};
  ++state->negotiating;
  auto exchange = [&]() -> Task<Expected<IdentifyInfo>> {
    auto stream = co_await state->conn->open_stream(protocols);
    if (!stream)
      co_return std::unexpected(stream.error());
    // Nothing is sent this way; closing at once lets the answering side finish cleanly.
    HALVO_LIBP2P_CO_TRY(co_await stream->stream->close_write());
    co_return co_await read_identify(*stream->stream);
  };
  auto info = co_await detail::with_timeout(exchange(), config_.upgrade.stream_negotiation_timeout,
                                            "identify");
  --state->negotiating;
  touch(*state);
  if (state->reported)
    co_return;
  if (info && info->public_key && !state->peer.matches(*info->public_key))
    info = fail(ErrorKind::Protocol, "identify public key does not match the peer id");
  if (!info) {
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Error{info.error()}});
    co_return;
  }
  if (info->observed_addr)
    emit(NewExternalAddrCandidate{*info->observed_addr});
  emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Received{std::move(*info)}});
}

Task<void> Swarm::serve_identify(std::shared_ptr<ConnectionState> state,
                                 std::unique_ptr<YamuxStream> stream) {
  auto sent = co_await write_identify(*stream, local_identify(*state));
  if (sent) {
    // Wait for the remote's end of the stream, so that dropping it does not reset it while
    // the message may still be unread.
    (void)co_await detail::with_timeout(read_to_end(*stream, 1024),
                                        config_.upgrade.stream_negotiation_timeout, "identify");
  }
  if (sent)
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Sent{}});
  else
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Error{sent.error()}});
}

Task<void> Swarm::receive_identify_push(std::shared_ptr<ConnectionState> state,
                                        std::unique_ptr<YamuxStream> stream) {
  auto info = co_await detail::with_timeout(
      read_identify(*stream), config_.upgrade.stream_negotiation_timeout, "identify push");
  if (info && info->public_key && !state->peer.matches(*info->public_key))
    info = fail(ErrorKind::Protocol, "identify public key does not match the peer id");
  if (!info) {
    emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Error{info.error()}});
    co_return;
  }
  emit(IdentifyEvent{state->peer, state->id, IdentifyEvent::Received{std::move(*info)}});
}

// ---- ping ----

Task<void> Swarm::ping_loop(std::shared_ptr<ConnectionState> state) {
  const std::vector<std::string> protocols{std::string(kPingProtocol)};
  std::unique_ptr<YamuxStream> stream;
  asio::steady_timer timer(strand_);
  while (!state->closing) {
    std::optional<std::pair<PingFailureKind, Error>> failure;
    std::chrono::nanoseconds rtt{};
    if (!stream) {
      ++state->negotiating;
      auto opened = co_await state->conn->open_stream(protocols);
      --state->negotiating;
      if (opened) {
        stream = std::move(opened->stream);
        ++state->ping_streams;
      } else if (opened.error().kind() == ErrorKind::NotAvailable) {
        if (!state->reported) {
          emit(PingEvent{state->peer, state->id,
                         std::pair{PingFailureKind::Unsupported, opened.error()}});
        }
        co_return;  // the peer does not speak ping: no more attempts on this connection
      } else {
        failure = std::pair{opened.error().kind() == ErrorKind::Timeout ? PingFailureKind::Timeout
                                                                        : PingFailureKind::Other,
                            opened.error()};
      }
    }
    if (stream) {
      auto result = co_await detail::with_timeout(ping_once(*stream), config_.ping.timeout, "ping");
      if (result) {
        rtt = *result;
      } else {
        failure = std::pair{result.error().kind() == ErrorKind::Timeout ? PingFailureKind::Timeout
                                                                        : PingFailureKind::Other,
                            result.error()};
        stream.reset();
        --state->ping_streams;
      }
    }
    if (state->reported)
      co_return;
    if (failure)
      emit(PingEvent{state->peer, state->id, *failure});
    else
      emit(PingEvent{state->peer, state->id, rtt});
    timer.expires_after(config_.ping.interval);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (stream)
    --state->ping_streams;
}

// ---- request-response ----

std::size_t Swarm::add_request_response(RequestResponseConfig config) {
  behaviours_.push_back(Behaviour{std::move(config)});
  for (auto& [id, c] : connections_)
    c->rr_active.resize(behaviours_.size(), 0);
  return behaviours_.size() - 1;
}

const RequestResponseConfig& Swarm::request_response_config(std::size_t b) const {
  return behaviours_.at(b).config;
}

std::vector<std::size_t> Swarm::add_own_protocols() {
  std::vector<std::size_t> out;
  for (const auto& row : own_protocols())
    out.push_back(add_request_response(RequestResponseConfig::from(row)));
  return out;
}

void Swarm::emit_rr(std::size_t behaviour, const PeerId& peer,
                    std::optional<ConnectionId> connection,
                    decltype(RequestResponseEvent::message) message) {
  emit(RequestResponseEvent{behaviour, behaviours_[behaviour].config.member, peer, connection,
                            std::move(message)});
}

OutboundRequestId Swarm::send_request(std::size_t behaviour, const PeerId& peer,
                                      core::Bytes request, std::vector<Multiaddr> addresses) {
  const OutboundRequestId id = behaviours_.at(behaviour).next_outbound++;
  QueuedRequest queued{behaviour, id, std::move(request)};
  if (auto ids = connections_to(peer); !ids.empty()) {
    start_outbound(connections_[ids.back()], std::move(queued), peer);
    return id;
  }
  queued_[peer].push_back(std::move(queued));
  if (!is_dialing(peer)) {
    auto dialled = dial(DialOpts::to_peer(peer, std::move(addresses)));
    if (!dialled)
      fail_queued(peer);
  }
  return id;
}

void Swarm::flush_queued(const PeerId& peer) {
  auto it = queued_.find(peer);
  if (it == queued_.end())
    return;
  auto ids = connections_to(peer);
  if (ids.empty())
    return;  // they wait for the next connection (or the dial's failure)
  auto list = std::move(it->second);
  queued_.erase(it);
  for (auto& q : list)
    start_outbound(connections_[ids.back()], std::move(q), peer);
}

void Swarm::fail_queued(const PeerId& peer) {
  auto it = queued_.find(peer);
  if (it == queued_.end())
    return;
  auto list = std::move(it->second);
  queued_.erase(it);
  for (auto& q : list) {
    emit_rr(q.behaviour, peer, std::nullopt,
            RequestResponseEvent::OutboundFailed{
                q.id, OutboundFailure{OutboundFailureKind::DialFailure, {}}});
  }
}

void Swarm::start_outbound(std::shared_ptr<ConnectionState> state, QueuedRequest request,
                           const PeerId& peer) {
  const auto& config = behaviours_[request.behaviour].config;
  if (state->rr_active[request.behaviour] >= config.max_concurrent_streams) {
    emit_rr(request.behaviour, peer, state->id,
            RequestResponseEvent::OutboundFailed{
                request.id,
                OutboundFailure{OutboundFailureKind::Io,
                                Error(ErrorKind::LimitExceeded, "max sub-streams reached")}});
    return;
  }
  ++state->rr_active[request.behaviour];
  ++state->rr_total;
  asio::co_spawn(strand_, run_outbound(std::move(state), std::move(request)),
                 [self = shared_from_this()](std::exception_ptr) {});
}

Task<void> Swarm::run_outbound(std::shared_ptr<ConnectionState> state, QueuedRequest request) {
  const RequestResponseConfig config = behaviours_[request.behaviour].config;
  // With one protocol id the stream is negotiated optimistically: header, proposal, request
  // and the half-close go out together and the listener's confirmation is read back before
  // the response, saving a round trip. With several ids each is proposed in turn first.
  auto exchange = [&]() -> Task<Expected<core::Bytes>> {
    std::unique_ptr<YamuxStream> stream;
    if (config.protocols.size() == 1) {
      auto opened = co_await state->conn->session().open_stream();
      if (!opened)
        co_return std::unexpected(opened.error());
      stream = std::move(*opened);
      core::Bytes first = multistream_message(kMultistreamProtocol);
      const core::Bytes proposal = multistream_message(config.protocols[0]);
      first.insert(first.end(), proposal.begin(), proposal.end());
      first.insert(first.end(), request.request.begin(), request.request.end());
      HALVO_LIBP2P_CO_TRY(co_await stream->write(first));
      HALVO_LIBP2P_CO_TRY(co_await stream->close_write());
      auto header = co_await read_multistream_message(*stream);
      if (!header)
        co_return std::unexpected(header.error());
      if (*header != kMultistreamProtocol)
        co_return fail(ErrorKind::Protocol, "unsupported multistream version");
      auto answer = co_await read_multistream_message(*stream);
      if (!answer)
        co_return std::unexpected(answer.error());
      if (*answer != config.protocols[0]) {
        co_return fail(ErrorKind::NotAvailable,
                       fmt::format("remote supports none of: {}", config.protocols[0]));
      }
    } else {
      auto negotiated = co_await state->conn->open_stream(config.protocols);
      if (!negotiated)
        co_return std::unexpected(negotiated.error());
      stream = std::move(negotiated->stream);
      HALVO_LIBP2P_CO_TRY(co_await write_message(*stream, request.request));
      HALVO_LIBP2P_CO_TRY(co_await stream->close_write());
    }
    auto response = co_await read_with_protocol_limit(*stream, "response", config.response_limit);
    if (!response)
      co_return std::unexpected(response.error());
    HALVO_LIBP2P_CO_TRY(check_cbor_item(*response));
    co_return std::move(*response);
  };
  auto result = co_await detail::with_timeout(exchange(), config.timeout, "request");
  --state->rr_active[request.behaviour];
  --state->rr_total;
  touch(*state);
  if (result) {
    emit_rr(request.behaviour, state->peer, state->id,
            RequestResponseEvent::Response{request.id, std::move(*result)});
    co_return;
  }
  OutboundFailure failure{OutboundFailureKind::Io, result.error()};
  if (result.error().kind() == ErrorKind::Timeout)
    failure = {OutboundFailureKind::Timeout, {}};
  else if (result.error().kind() == ErrorKind::NotAvailable)
    failure = {OutboundFailureKind::UnsupportedProtocols, {}};
  else if (state->closing || state->conn->is_closed())
    failure = {OutboundFailureKind::ConnectionClosed, {}};
  emit_rr(request.behaviour, state->peer, state->id,
          RequestResponseEvent::OutboundFailed{request.id, std::move(failure)});
}

Task<void> Swarm::run_inbound(std::shared_ptr<ConnectionState> state, std::size_t b,
                              NegotiatedStream stream) {
  const RequestResponseConfig config = behaviours_[b].config;
  if (state->rr_active[b] >= config.max_concurrent_streams) {
    log_debug(kLog, "inbound request stream dropped at the stream cap",
              {{"peer", state->peer.to_string()}, {"protocol", stream.protocol}});
    co_return;  // the stream is reset as it goes out of scope
  }
  ++state->rr_active[b];
  ++state->rr_total;
  const InboundRequestId id = behaviours_[b].next_inbound++;
  const auto deadline = Clock::now() + config.timeout;
  auto read = [&]() -> Task<Expected<core::Bytes>> {
    auto request =
        co_await read_with_protocol_limit(*stream.stream, "request", config.request_limit);
    if (!request)
      co_return std::unexpected(request.error());
    HALVO_LIBP2P_CO_TRY(check_cbor_item(*request));
    co_return std::move(*request);
  };
  auto request = co_await detail::with_timeout(read(), config.timeout, "inbound request");
  if (!request) {
    --state->rr_active[b];
    --state->rr_total;
    touch(*state);
    InboundFailure failure{InboundFailureKind::Io, request.error()};
    if (request.error().kind() == ErrorKind::Timeout)
      failure = {InboundFailureKind::Timeout, {}};
    else if (state->closing || state->conn->is_closed())
      failure = {InboundFailureKind::ConnectionClosed, {}};
    emit_rr(b, state->peer, state->id, RequestResponseEvent::InboundFailed{id, std::move(failure)});
    co_return;
  }
  if (state->reported) {
    --state->rr_active[b];
    --state->rr_total;
    emit_rr(b, state->peer, state->id,
            RequestResponseEvent::InboundFailed{
                id, InboundFailure{InboundFailureKind::ConnectionClosed, {}}});
    co_return;
  }
  auto pending = std::make_shared<InboundPending>(strand_);
  pending->state = state;
  pending->stream = std::move(stream.stream);
  pending->deadline = deadline;
  inbound_[{b, id}] = pending;
  emit_rr(b, state->peer, state->id,
          RequestResponseEvent::Request{id, stream.protocol, std::move(*request),
                                        ResponseChannel{b, id}});
  co_await inbound_deadline(b, id, deadline);
}

Task<void> Swarm::inbound_deadline(std::size_t b, InboundRequestId id, Clock::time_point deadline) {
  auto it = inbound_.find({b, id});
  if (it == inbound_.end())
    co_return;
  auto pending = it->second;
  pending->timer.expires_at(deadline);
  (void)co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto again = inbound_.find({b, id});
  if (again != inbound_.end() && again->second == pending)
    fail_inbound(b, id, InboundFailure{InboundFailureKind::Timeout, {}});
}

void Swarm::fail_inbound(std::size_t b, InboundRequestId id, InboundFailure failure) {
  auto it = inbound_.find({b, id});
  if (it == inbound_.end())
    return;
  auto pending = it->second;
  inbound_.erase(it);
  pending->timer.cancel();
  pending->stream.reset();  // resets the stream: the requester sees the failure at once
  auto& state = *pending->state;
  --state.rr_active[b];
  --state.rr_total;
  touch(state);
  emit_rr(b, state.peer, state.id, RequestResponseEvent::InboundFailed{id, std::move(failure)});
}

Task<void> Swarm::write_response(std::shared_ptr<InboundPending> pending, std::size_t b,
                                 InboundRequestId id, core::Bytes response) {
  auto& state = pending->state;
  auto send = [&]() -> Task<Expected<void>> {
    HALVO_LIBP2P_CO_TRY(co_await write_message(*pending->stream, response));
    co_return co_await pending->stream->close_write();
  };
  const auto left =
      std::max<Clock::duration>(pending->deadline - Clock::now(), Clock::duration::zero());
  auto sent = co_await detail::with_timeout(send(), left, "response");
  --state->rr_active[b];
  --state->rr_total;
  touch(*state);
  if (sent) {
    emit_rr(b, state->peer, state->id, RequestResponseEvent::ResponseSent{id});
    co_return;
  }
  pending->stream.reset();
  InboundFailure failure{InboundFailureKind::Io, sent.error()};
  if (sent.error().kind() == ErrorKind::Timeout)
    failure = {InboundFailureKind::Timeout, {}};
  else if (state->closing || state->conn->is_closed())
    failure = {InboundFailureKind::ConnectionClosed, {}};
  emit_rr(b, state->peer, state->id, RequestResponseEvent::InboundFailed{id, std::move(failure)});
}

bool Swarm::send_response(const ResponseChannel& channel, core::Bytes response) {
  auto it = inbound_.find({channel.behaviour, channel.request_id});
  if (it == inbound_.end())
    return false;
  auto pending = it->second;
  inbound_.erase(it);
  pending->timer.cancel();
  const std::size_t b = channel.behaviour;
  const InboundRequestId id = channel.request_id;
  asio::co_spawn(strand_, write_response(pending, b, id, std::move(response)),
                 [self = shared_from_this()](std::exception_ptr) {});
  return true;
}

void Swarm::drop_response(const ResponseChannel& channel) {
  fail_inbound(channel.behaviour, channel.request_id,
               InboundFailure{InboundFailureKind::ResponseOmission, {}});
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
  for (auto& [id, c] : connections_)
    close_with(*c, std::nullopt);
}

}  // namespace halvo::libp2p
