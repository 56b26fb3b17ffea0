// The swarm core: construction and the behaviours' services, events, TCP and QUIC listening,
// connections, the idle time-out, inbound stream dispatch and shutdown (dialling: swarm_dial.cpp).
#include "libp2p/swarm.h"

#include "libp2p/connection_bounds.h"
#include "libp2p/swarm_state.h"

// GCC 12 reports the coroutine frame's own operator delete as mismatched when a coroutine's
// ramp is inlined into another coroutine; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/try.h"
#include "libp2p/address_watch.h"
#include "libp2p/clock_timer.h"
#include "libp2p/detail/timeout.h"
#include "libp2p/proxy_transport.h"
#include "libp2p/quic/quic_muxer.h"
#include "libp2p/quic/quic_transport.h"
#include "libp2p/reactor_records.h"
#include "libp2p/relay_client.h"
#include "libp2p/tcp_stream.h"
#include "libp2p/tcp_transport.h"

namespace halvo::libp2p {

const core::Logger kSwarmLog{"halvo::libp2p::swarm"};

namespace {

const core::Logger& kLog = kSwarmLog;

}  // namespace

Task<void> close_connection_task(std::shared_ptr<Connection> c) {
  co_await c->close();
}

std::shared_ptr<Swarm> Swarm::create(asio::io_context& io, Keypair identity, SwarmConfig config) {
  std::shared_ptr<Swarm> swarm(new Swarm(io, std::move(identity), std::move(config)));
  if (swarm->config_.mdns)
    swarm->mdns_->start(*swarm->config_.mdns);
  swarm->autonat_->start();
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
  if (config_.clock == nullptr)
    config_.clock = &core::SystemClock::instance();
  if (config_.relay.clock == nullptr)
    config_.relay.clock = config_.clock;
  if (config_.upgrade.clock == nullptr)
    config_.upgrade.clock = config_.clock;
  // One budget for what every Yamux session of this node holds received and unread; what they
  // free is handed back to the system on the blocking pool.
  if (!config_.upgrade.yamux.node_budget) {
    std::shared_ptr<MemoryReturn> memory;
    if (config_.blocking_pool != nullptr) {
      memory = MemoryReturn::create(io_.get_executor(), config_.blocking_pool->get_executor(),
                                    *config_.clock);
      // What the request buffer cache keeps idle goes before each trim: the trims follow the
      // bursts of released request bytes, so a burst's buffers do not stay resident after it.
      request_buffers_ = std::make_shared<RequestBufferCache>();
      memory->before_each_trim([buffers = request_buffers_] { (void)buffers->drop_all(); });
    }
    config_.upgrade.yamux.node_budget =
        std::make_shared<YamuxNodeBudget>(kYamuxBufferedPerNode, std::move(memory));
  }
  websocket_ = std::make_unique<WebSocketTransport>(io_, identity_, name_lookup_pool(),
                                                    config_.websocket, config_.upgrade);
  if (config_.quic) {
    // Without a certificate the swarm runs on TCP alone; QUIC listens and dials then fail.
    auto quic = QuicTransport::create(io_, identity_, *config_.quic);
    if (quic)
      quic_ = std::move(*quic);
    else
      log_warn(kLog, "quic transport unavailable", {{"err", quic.error().message()}});
  }
  identify_ping_ = std::make_unique<IdentifyPing>(*this, config_.identify, config_.ping);
  relay_listening_ = std::make_unique<RelayListening>(*this, config_.relay);
  request_response_ = std::make_unique<RequestResponse>(*this);
  mdns_ = std::make_unique<Mdns>(*this);
  dcutr_ = std::make_unique<Dcutr>(*this, config_.dcutr);
  autonat_ = std::make_unique<AutonatClient>(*this, config_.autonat);
  kademlia_ = std::make_unique<Kademlia>(*this, config_.kad);
  behaviours_ = {identify_ping_.get(), relay_listening_.get(), request_response_.get(), mdns_.get(),
                 dcutr_.get(),         autonat_.get(),         kademlia_.get()};
}

Swarm::~Swarm() = default;

void Swarm::assert_on_strand() const {
  // A handler of this io_context that is not on the strand is a broken invariant; a thread
  // that does not run the io_context at all (set-up, tests driving it by hand) is allowed.
  assert(strand_.running_in_this_thread() || !io_.get_executor().running_in_this_thread());
}

// ---- events ----

void Swarm::emit(SwarmEvent event) {
  const bool notice = std::holds_alternative<IncomingConnection>(event) ||
                      std::holds_alternative<IncomingConnectionError>(event);
  if (notice && events_.size() >= kMaxQueuedEventsForConnectionNotices) {
    ++dropped_connection_notices_;
    return;
  }
  if (const auto* candidate = std::get_if<NewExternalAddrCandidate>(&event))
    note_external_candidate(candidate->address);
  if (const auto* identify = std::get_if<IdentifyEvent>(&event)) {
    if (const auto* received = std::get_if<IdentifyEvent::Received>(&identify->kind))
      autonat_->on_identified(identify->peer, received->info.protocols);
  }
  events_.push(std::move(event));
  event_ready_.notify();
}

void Swarm::note_external_candidate(const Multiaddr& address) {
  std::erase(external_candidates_, address);
  external_candidates_.push_front(address);
  if (external_candidates_.size() > kMaxExternalAddrCandidates)
    external_candidates_.pop_back();
}

std::vector<Multiaddr> Swarm::external_address_candidates() const {
  // A peer sees the port an outbound connection left from, which is not the port this node
  // listens on: the observed IP goes with each listen port of its family and transport (TCP,
  // or UDP for QUIC) instead (a candidate no listener matches is kept as seen).
  std::vector<std::uint16_t> v4_ports;
  std::vector<std::uint16_t> v6_ports;
  std::vector<std::uint16_t> v4_quic_ports;
  std::vector<std::uint16_t> v6_quic_ports;
  auto note_port = [](std::vector<std::uint16_t>& ports, std::uint16_t port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end())
      ports.push_back(port);
  };
  for (const auto& [id, listener] : listeners_) {
    if (auto bound = tcp_endpoint_of(listener->bound)) {
      note_port(bound->endpoint.address().is_v4() ? v4_ports : v6_ports, bound->endpoint.port());
    } else if (auto quic = quic_endpoint_of(listener->bound)) {
      note_port(quic->endpoint.address().is_v4() ? v4_quic_ports : v6_quic_ports,
                quic->endpoint.port());
    }
  }
  std::vector<Multiaddr> out;
  auto add = [&out](Multiaddr address) {
    if (std::find(out.begin(), out.end(), address) == out.end())
      out.push_back(std::move(address));
  };
  for (const auto& observed : external_candidates_) {
    auto parts = observed.components();
    auto endpoint = tcp_endpoint_of(observed);
    // Only a candidate that is not TCP is read as QUIC (a TCP candidate has no error to pass on).
    std::optional<QuicEndpoint> quic;
    if (!endpoint) {
      if (auto read = quic_endpoint_of(observed.without_trailing_peer_id()))
        quic = std::move(*read);
    }
    const std::vector<std::uint16_t>* ports = nullptr;
    if (endpoint)
      ports = endpoint->endpoint.address().is_v4() ? &v4_ports : &v6_ports;
    else if (quic)
      ports = quic->endpoint.address().is_v4() ? &v4_quic_ports : &v6_quic_ports;
    if (ports == nullptr || ports->empty()) {
      add(observed);
      continue;
    }
    for (const std::uint16_t port : *ports) {
      parts[1] =
          Component{endpoint ? Protocol::Tcp : Protocol::Udp,
                    {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}};
      add(Multiaddr::from_components(parts));
    }
  }
  return out;
}

Task<SwarmEvent> Swarm::next_event() {
  assert_on_strand();
  while (events_.empty())
    co_await event_ready_.wait_op();
  // The event moves from its place in the queue straight into the result; the place goes with
  // this guard, which co_return destroys after that move.
  struct DropFront {
    detail::EventQueue<SwarmEvent>& events;
    ~DropFront() { events.drop_front(); }
  };
  const DropFront drop{events_};
  co_return std::move(events_.front());
}

std::optional<SwarmEvent> Swarm::poll_event() {
  assert_on_strand();
  if (events_.empty())
    return std::nullopt;
  return events_.pop();
}

// ---- listening ----

Expected<ListenerId> Swarm::listen_on(const Multiaddr& address) {
  assert_on_strand();
  if (closed_)
    return fail(ErrorKind::ConnectionClosed, "swarm closed");
  if (address.contains(Protocol::P2pCircuit))
    return relay_listening_->listen(address);
  if (address.contains(Protocol::QuicV1))
    return listen_quic(address);
  HALVO_TRY_ASSIGN(const auto target, tcp_endpoint_of(address));
  if (!reactor_records_reserved_) {
    reactor_records_reserved_ = true;
    reserve_inbound_reactor_records();
  }
  auto listener = std::make_shared<ListenerState>(strand_, clock());
  boost::system::error_code ec;
  listener->acceptor.open(target.endpoint.protocol(), ec);
  if (!ec)
    listener->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    set_reuse_port(listener->acceptor, ec);  // hole-punch dials share the listen port
  if (!ec)
    listener->acceptor.bind(target.endpoint, ec);
  if (!ec)
    listener->acceptor.listen(kTcpListenBacklog, ec);
  if (!ec && config_.defer_silent_accepts)
    set_defer_accept(listener->acceptor, ec);  // silent sockets wait in the kernel
  if (ec) {
    return fail(ErrorKind::Io, fmt::format("listen on {}: {}", address.to_string(), ec.message()));
  }
  listener->id = next_listener_id_++;
  listener->bound = tcp_endpoint_address(listener->acceptor.local_endpoint(ec));
  listener->addresses = expand(listener->bound);
  listeners_[listener->id] = listener;
  if (target.endpoint.address().is_unspecified())
    follow_interface_addresses();
  for (const auto& a : listener->addresses)
    emit(NewListenAddr{listener->id, a});
  spawn(accept_loop(listener), "accept loop");
  return listener->id;
}

Expected<ListenerId> Swarm::listen_quic(const Multiaddr& address) {
  if (!quic_)
    return fail(ErrorKind::Unsupported, "no QUIC transport for " + address.to_string());
  HALVO_TRY_ASSIGN(const auto target, quic_endpoint_of(address));
  if (target.peer)
    return fail(ErrorKind::Unsupported, "a listen address names no peer: " + address.to_string());
  // On the swarm's strand, as TCP connections are: the listener's handler and every QUIC
  // connection it accepts run where the swarm does.
  HALVO_TRY_ASSIGN(auto quic, quic_->listen(address, asio::any_io_executor(strand_)));
  auto listener = std::make_shared<ListenerState>(strand_, clock());
  listener->id = next_listener_id_++;
  listener->quic = quic;
  listener->bound = quic->local_address();
  listener->addresses = expand(listener->bound);
  listeners_[listener->id] = listener;
  if (target.endpoint.address().is_unspecified())
    follow_interface_addresses();
  for (const auto& a : listener->addresses)
    emit(NewListenAddr{listener->id, a});
  std::weak_ptr<Swarm> weak = weak_from_this();
  QuicAdmission admission;
  admission.admit = [weak, local = listener->bound](const asio::ip::udp::endpoint& from) {
    auto self = weak.lock();
    return self && self->admit_quic(local, from);
  };
  admission.settled = [weak](const asio::ip::udp::endpoint& from) {
    if (auto self = weak.lock())
      self->counter_.remove_pending_incoming(from.address());
  };
  quic->start(
      [weak](std::shared_ptr<QuicConnection> connection) {
        if (auto self = weak.lock())
          self->accept_quic(std::move(connection));
        else
          connection->close();
      },
      std::move(admission));
  return listener->id;
}

bool Swarm::admit_quic(const Multiaddr& local, const asio::ip::udp::endpoint& from) {
  if (closed_)
    return false;
  auto denied = make_room_for_pending(from.address());
  if (!denied) {
    counter_.add_pending_incoming(from.address());
    return true;
  }
  const ConnectionId id = next_connection_id_++;
  const Multiaddr remote = quic_address_of(from);
  emit(IncomingConnection{id, local, remote});
  emit(IncomingConnectionError{id, local, remote, *denied});
  return false;
}

void Swarm::accept_quic(std::shared_ptr<QuicConnection> quic) {
  // The listener has run the handshake within its own bounds (handshake time-out, connections
  // in their handshake and in all) and the swarm's pending-incoming limits (admit_quic), so the
  // connection arrives verified.
  const ConnectionId id = next_connection_id_++;
  auto made = quic_libp2p_connection(quic, ConnectionDirection::Inbound, config_.upgrade);
  Multiaddr local = quic_address_of(quic->local_endpoint());
  Multiaddr remote = quic_address_of(quic->remote_endpoint());
  emit(IncomingConnection{id, local, remote});
  if (!made) {
    emit(IncomingConnectionError{id, local, remote, made.error()});
    quic->close();
    return;
  }
  auto c = std::move(*made);
  if (auto refused = deny_inbound(*c)) {
    emit(IncomingConnectionError{id, local, remote, *refused});
    quic->close();
    return;
  }
  establish(std::move(c), id,
            ConnectedPoint{ConnectedPoint::Role::Listener, std::move(local), std::move(remote)});
}

void Swarm::follow_interface_addresses() {
  if (!config_.watch_interface_addresses || address_watch_)
    return;
  auto watch = AddressWatch::open(strand_);
  if (!watch) {
    log_warn(kLog, "interface address changes are not followed",
             {{"err", watch.error().message()}});
    return;
  }
  address_watch_ = *watch;
  std::weak_ptr<Swarm> weak = weak_from_this();
  address_watch_->start([weak] {
    if (auto self = weak.lock())
      self->refresh_listen_addresses();
  });
}

void Swarm::reserve_inbound_reactor_records() {
  // As many as inbound connections may hold at once: the pending and the established ones.
  const auto& limits = config_.limits;
  if (!limits.max_established_incoming)
    return;
  std::size_t wanted = *limits.max_established_incoming + limits.max_pending_incoming.value_or(0);
  // Never more than half the descriptors the process may open: they are all open for a moment.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    wanted = std::min<std::size_t>(wanted, files.rlim_cur / 2);
  const std::size_t made = reserve_reactor_records(strand_, wanted);
  log_debug(kLog, "reactor records reserved",
            {{"wanted", std::to_string(wanted)}, {"made", std::to_string(made)}});
}

bool Swarm::remove_listener(ListenerId id) {
  assert_on_strand();
  auto it = listeners_.find(id);
  if (it == listeners_.end()) {
    return std::any_of(behaviours_.begin(), behaviours_.end(),
                       [id](SwarmBehaviour* b) { return b->remove_listener(id); });
  }
  auto listener = it->second;
  listeners_.erase(it);
  listener->closed = true;
  boost::system::error_code ec;
  listener->acceptor.close(ec);
  listener->backoff.cancel();
  // Connections a QUIC listener accepted share its socket; they stay, as accepted TCP
  // connections do, and the socket closes with the last of them.
  if (listener->quic)
    listener->quic->stop_accepting();
  for (const auto& a : listener->addresses)
    emit(ExpiredListenAddr{id, a});
  emit(ListenerClosed{id, listener->addresses, std::nullopt});
  return true;
}

std::vector<Multiaddr> Swarm::expand(const Multiaddr& bound) const {
  std::vector<Multiaddr> out;
  if (!config_.interface_addresses) {
    out = expand_listen_address(bound);
  } else if (auto unspecified = unspecified_listen_ip(bound)) {
    out = expand_listen_address(bound, config_.interface_addresses(unspecified->is_v6()));
  } else {
    out = {bound};
  }
  if (config_.outbound_proxy)
    hide_public_listen_addresses(out);
  return out;
}

std::vector<Multiaddr> Swarm::bound_listen_addresses() const {
  assert_on_strand();
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : listeners_)
    out.push_back(l->bound);
  return out;
}

void Swarm::refresh_listen_addresses() {
  assert_on_strand();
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
  assert_on_strand();
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : listeners_)
    out.insert(out.end(), l->addresses.begin(), l->addresses.end());
  for (const auto* b : behaviours_)
    b->add_listen_addresses(out);
  return out;
}

Task<void> Swarm::accept_loop(std::shared_ptr<ListenerState> listener) {
  std::chrono::milliseconds backoff = kAcceptBackoffFirst;
  while (!listener->closed) {
    // The socket on the context's own executor, its stream on the swarm's strand (TcpStream).
    auto [ec, socket] = co_await listener->acceptor.async_accept(
        asio::any_io_executor(strand_.get_inner_executor()), asio::as_tuple(asio::use_awaitable));
    if (listener->closed)
      co_return;
    if (ec == asio::error::operation_aborted)
      break;
    if (ec) {
      // Out of descriptors and the like. The connection stays in the kernel's backlog, so
      // accepting again at once fails again at once: pause, growing the pause while it lasts,
      // then resume. Established connections are not touched.
      ++listener->failed_accepts;
      emit(ListenerError{listener->id, Error(ErrorKind::Io, "accept: " + ec.message())});
      listener->backoff.expires_after(backoff);
      (void)co_await listener->backoff.wait();
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    boost::system::error_code opt;
    set_connection_options(socket, config_.upgrade.tcp_user_timeout_ms);
    const auto peer_endpoint = socket.remote_endpoint(opt);
    auto stream = std::make_unique<TcpStream>(std::move(socket), strand_);
    Multiaddr local = stream->local_address();
    Multiaddr remote = stream->remote_address();
    if (config_.outbound_proxy && !is_lan_multiaddr(remote)) {
      log_debug(kProxyTransportLog, "inbound connection refused: proxy mode accepts LAN only");
      continue;  // the socket closes here
    }
    const ConnectionId id = next_connection_id_++;
    emit(IncomingConnection{id, local, remote});
    if (opt) {
      // Reset before we got to it: there is no remote left to upgrade.
      emit(IncomingConnectionError{id, local, remote,
                                   Error(ErrorKind::ConnectionClosed, "accept: " + opt.message())});
      continue;
    }
    if (auto denied = make_room_for_pending(peer_endpoint.address())) {
      emit(IncomingConnectionError{id, local, remote, *denied});
      continue;  // the socket closes here
    }
    const PendingInboundId pending = counter_.add_pending_incoming(peer_endpoint.address(), true);
    auto upgrade = std::make_shared<PendingUpgrade>(stream->socket().native_handle());
    pending_upgrades_[pending] = upgrade;
    spawn(upgrade_inbound_connection(std::move(stream), id, local, remote, pending,
                                     std::move(upgrade)),
          "inbound upgrade");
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

// ---- connections ----

void Swarm::establish(std::shared_ptr<Connection> connection, ConnectionId id,
                      ConnectedPoint endpoint) {
  auto state = std::make_shared<SwarmConnection>(connection->remote_peer());
  state->id = id;
  state->direction = connection->direction();
  state->conn = std::move(connection);
  state->endpoint = std::move(endpoint);
  state->idle_since = clock().monotonic_now();
  counter_.add_established(state->peer, state->direction);
  connections_[id] = state;
  emit(ConnectionEstablished{state->peer, id, state->endpoint, connections_to(state->peer).size()});
  spawn(watch_closed(state), "connection watch");
  spawn(inbound_streams(state), "inbound streams");
  spawn(idle_watch(state), "idle watch");
  for (auto* b : behaviours_)
    b->on_connection_established(state);
}

std::shared_ptr<SwarmConnection> Swarm::newest_connection(const PeerId& peer) const {
  // The last of connections_to's list, found from the newest id down without building it:
  // every request asks this.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if (!it->second->closing && it->second->peer == peer)
      return it->second;
  }
  return nullptr;
}

Task<void> Swarm::watch_closed(std::shared_ptr<SwarmConnection> state) {
  Error why = co_await state->conn->session().wait_closed();
  if (!state->closing)
    state->cause = why;
  on_connection_closed(state);
}

void Swarm::on_connection_closed(const std::shared_ptr<SwarmConnection>& state) {
  if (state->reported)
    return;
  state->reported = true;
  state->closing = true;
  connections_.erase(state->id);
  counter_.remove_established(state->peer, state->direction);
  state->wake_loops();
  for (auto* b : behaviours_)
    b->on_connection_closed(state);
  emit(ConnectionClosed{state->peer, state->id, state->endpoint, connections_to(state->peer).size(),
                        state->cause});
}

void Swarm::close_with(SwarmConnection& state, std::optional<Error> cause) {
  if (state.closing)
    return;
  state.closing = true;
  state.cause = std::move(cause);
  spawn(close_connection_task(state.conn), "close connection");
}

void Swarm::abort_with(SwarmConnection& state, Error cause) {
  // Also when a graceful close already runs: it may be the one waiting on the dead path.
  if (!state.closing) {
    state.closing = true;
    state.cause = cause;
  }
  state.conn->session().abort(std::move(cause));
}

bool Swarm::close_connection(ConnectionId id) {
  assert_on_strand();
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second->closing)
    return false;
  close_with(*it->second, std::nullopt);
  return true;
}

bool Swarm::disconnect_peer_id(const PeerId& peer) {
  assert_on_strand();
  bool any = false;
  for (auto id : connections_to(peer))
    any = close_connection(id) || any;
  return any;
}

bool Swarm::is_connected(const PeerId& peer) const {
  assert_on_strand();
  return !connections_to(peer).empty();
}

bool Swarm::is_dialing(const PeerId& peer) const {
  assert_on_strand();
  return std::any_of(dials_.begin(), dials_.end(),
                     [&](const auto& d) { return d.second->peer && *d.second->peer == peer; });
}

std::vector<PeerId> Swarm::connected_peers() const {
  assert_on_strand();
  std::vector<PeerId> out;
  for (const auto& [id, c] : connections_) {
    if (!c->closing && std::find(out.begin(), out.end(), c->peer) == out.end())
      out.push_back(c->peer);
  }
  return out;
}

std::vector<ConnectionId> Swarm::connections_to(const PeerId& peer) const {
  assert_on_strand();
  std::vector<ConnectionId> out;
  for (const auto& [id, c] : connections_) {
    if (!c->closing && c->peer == peer)
      out.push_back(id);
  }
  return out;
}

std::shared_ptr<Connection> Swarm::connection(ConnectionId id) const {
  assert_on_strand();
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second->conn;
}

void Swarm::add_peer_address(const PeerId& peer, const Multiaddr& address) {
  assert_on_strand();
  auto& list = address_book_[peer];
  if (std::find(list.begin(), list.end(), address) == list.end())
    list.push_back(address);
}

void Swarm::set_keep_alive(ConnectionId id, const std::string& reason, bool keep) {
  assert_on_strand();
  auto it = connections_.find(id);
  if (it == connections_.end())
    return;
  if (keep)
    it->second->keep_alive.insert(reason);
  else
    it->second->keep_alive.erase(reason);
  touch(*it->second);
}

void Swarm::touch(SwarmConnection& state) {
  // Marked on every stream and exchange, measured against a limit of seconds: the cheap reading.
  state.idle_since = clock().coarse_monotonic_now();
}

bool Swarm::is_idle(const SwarmConnection& state) const {
  if (state.busy > 0 || !state.keep_alive.empty() || state.negotiating > 0)
    return false;
  const std::size_t streams = state.conn->session().stream_count();
  return streams <= state.background_streams;
}

Task<void> Swarm::idle_watch(std::shared_ptr<SwarmConnection> state) {
  const auto limit = config_.idle_connection_timeout;
  // While busy, look again often enough that the idle time is measured from the end of the
  // last activity within a small fraction of the limit.
  const auto poll = std::min<ClockTimer::duration>(limit / 8 + std::chrono::milliseconds(1),
                                                   std::chrono::seconds(5));
  state->idle_timer = std::make_unique<ClockTimer>(strand_, clock());
  ClockTimer& timer = *state->idle_timer;
  touch(*state);
  while (!state->closing) {
    const bool idle = is_idle(*state);
    const auto now = clock().monotonic_now();
    if (!idle)
      state->idle_since = now;
    else if (now >= state->idle_since + limit) {
      close_with(*state, Error(ErrorKind::Timeout,
                               fmt::format("connection idle for {} ms", limit.count())));
      co_return;
    }
    timer.expires_at(idle ? std::min(state->idle_since + limit, now + poll) : now + poll);
    (void)co_await timer.wait();
  }
}

// ---- shutdown ----

void Swarm::close() {
  assert_on_strand();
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
  for (auto* b : behaviours_)
    b->on_close();
  for (auto& [id, c] : connections_)
    close_with(*c, std::nullopt);
}

void Swarm::memory_released(std::size_t bytes) {
  if (config_.upgrade.yamux.node_budget)
    config_.upgrade.yamux.node_budget->released(bytes);
}

}  // namespace halvo::libp2p
