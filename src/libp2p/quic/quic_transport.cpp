/*
 * Carries QUIC connections over UDP sockets. A plain dial gets a socket of its own, while a
 * listener shares one socket among many connections, told apart by the remote endpoint alone.
 * Receive loops drain a socket in bounded batches, hand each datagram to its connection and flush
 * afterwards. A connection's on_closed callback undoes its setup: it closes the dialled socket or
 * erases the listener's table entry. The listener's state has no lock and belongs to the socket's
 * executor, to which close() and stop_accepting() dispatch their work.
 */
#include "libp2p/quic/quic_transport.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "libp2p/quic/udp_batch.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::quic"};

// The largest UDP payload; QUIC datagrams are much smaller, but a read must never truncate (and
// a coalesced receive carries a run of them).
constexpr std::size_t kReceiveBuffer = 65536;
// Receives taken in one go before the strand's other work gets a turn; then every connection
// that got datagrams sends what is due (its acknowledgements) once.
constexpr std::size_t kReceivesPerTurn = 64;

// Waits until the socket is readable, or until other work had its turn when the last drain
// stopped with datagrams still waiting (a readiness wait would not end for those).
Task<boost::system::error_code> await_readable(asio::ip::udp::socket& socket, bool more_waiting) {
  if (more_waiting) {
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
    co_return boost::system::error_code{};
  }
  // as_tuple returns the error as a value, so a cancelled wait ends the caller's loop without an
  // exception.
  auto [ec] =
      co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  return quic_address_of(endpoint).to_string();
}

std::unexpected<Error> unsupported(const Multiaddr& address) {
  return fail(ErrorKind::Unsupported, "not a QUIC address: " + address.to_string());
}

}  // namespace

// Accepts /ip4 or /ip6, then /udp, then /quic-v1, and nothing else but a final /p2p. With three
// parts the peer stays empty; with four the last one names the peer that a dial will demand.
Expected<QuicEndpoint> quic_endpoint_of(const Multiaddr& address) {
  const auto parts = address.components();
  // The size test comes first because it makes parts[1] and parts[2] valid to read.
  if (parts.size() < 3 || parts.size() > 4 || parts[1].protocol != Protocol::Udp ||
      parts[2].protocol != Protocol::QuicV1) {
    return unsupported(address);
  }
  asio::ip::address ip;
  if (parts[0].protocol == Protocol::Ip4) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy(parts[0].value.begin(), parts[0].value.end(), bytes.begin());
    ip = asio::ip::address_v4(bytes);
  } else if (parts[0].protocol == Protocol::Ip6) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(parts[0].value.begin(), parts[0].value.end(), bytes.begin());
    ip = asio::ip::address_v6(bytes);
  } else {
    return unsupported(address);
  }
  QuicEndpoint out{{ip, static_cast<std::uint16_t>(*parts[1].number())}, std::nullopt};
  if (parts.size() == 4) {
    if (parts[3].protocol != Protocol::P2p) {
      return unsupported(address);
    }
    out.peer = parts[3].peer_id();
  }
  return out;
}

// Receive loop of a connection that has a socket to itself. The coroutine's own shared pointers
// keep socket and connection alive until it ends.
Task<void> receive_for_connection(QuicConnection::SocketPtr socket,
                                  std::shared_ptr<QuicConnection> connection) {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  asio::ip::udp::endpoint from;
  bool more_waiting = false;
  while (!connection->is_closed()) {
    const auto ec = co_await await_readable(*socket, more_waiting);
    // Closing the socket cancels a pending wait with operation_aborted. The is_open test covers a
    // close during a posted turn, which reports no error.
    if (ec == asio::error::operation_aborted || !socket->is_open()) {
      break;
    }
    bool received = false;
    std::size_t turns = 0;
    // The connection is checked before each receive, since handling a datagram may close it and
    // the socket with it, and the native handle is then no longer valid.
    for (; turns < kReceivesPerTurn && !connection->is_closed(); ++turns) {
      detail::UdpReceived got;
      const int error = detail::receive_udp(socket->native_handle(), buffer, from, got);
      if (error == EAGAIN || error == EWOULDBLOCK) {
        break;
      }
      // The socket is connected to the peer, so the kernel reports an ICMP port unreachable
      // as a refused receive: nothing listens there, and waiting out the handshake time-out
      // would only delay the dialler's next address.
      if (error == ECONNREFUSED) {
        connection->abort(
            Error(ErrorKind::Io, "quic: " + endpoint_text(connection->remote_endpoint()) +
                                     " refused the datagrams (port unreachable)"));
        co_return;
      }
      // Only the dialled peer's datagrams are QUIC for this connection; anyone may send to the
      // port, and nothing else is read.
      if (error != 0 || from != connection->remote_endpoint()) {
        // A skipped receive still counts as a turn, so a run of stray datagrams cannot hold the
        // strand beyond the limit.
        continue;
      }
      detail::for_each_datagram(buffer, got, [&](std::span<const std::uint8_t> datagram) {
        connection->receive(datagram);
      });
      received = true;
    }
    // After 64 receives turns is 64, and the next wait only yields. If the socket runs empty after
    // 10, the break leaves turns at 10 and the next wait is for readiness.
    more_waiting = turns == kReceivesPerTurn;
    if (received) {
      connection->flush();
    }
  }
}

// Gives the three-part form without /p2p; a caller that knows the peer appends it.
Multiaddr quic_address_of(const asio::ip::udp::endpoint& endpoint) {
  const std::string ip = endpoint.address().is_v4() ? "/ip4/" : "/ip6/";
  return Multiaddr::parse(ip + endpoint.address().to_string() + "/udp/" +
                          std::to_string(endpoint.port()) + "/quic-v1")
      .value();
}

// ---- transport ----

Expected<std::unique_ptr<QuicTransport>> QuicTransport::create(asio::io_context& io,
                                                               const Keypair& identity,
                                                               QuicConfig config) {
  // Made once per transport: its dials and listeners share the credentials and so present the same
  // certificate.
  auto certificate = make_tls_certificate(identity, std::chrono::system_clock::now());
  if (!certificate) {
    return std::unexpected(certificate.error());
  }
  auto credentials = detail::QuicCredentials::create(*certificate);
  if (!credentials) {
    return std::unexpected(credentials.error());
  }
  return std::unique_ptr<QuicTransport>(new QuicTransport(io, std::move(*credentials), config));
}

// Dials from a new socket on a port the kernel picks; QuicListener::dial is the way to dial from a
// listening port.
Task<Expected<std::shared_ptr<QuicConnection>>> QuicTransport::dial(
    const Multiaddr& address, std::optional<asio::any_io_executor> strand) {
  auto target = quic_endpoint_of(address);
  if (!target) {
    co_return std::unexpected(target.error());
  }
  auto socket = std::make_shared<asio::ip::udp::socket>(
      strand ? *strand : asio::any_io_executor(asio::make_strand(io_)));
  boost::system::error_code ec;
  const auto protocol = target->endpoint.protocol();
  socket->open(protocol, ec);
  // Each step runs only while ec is clear, so the first failure skips the rest and reaches the
  // single check below.
  if (!ec) {
    socket->bind(asio::ip::udp::endpoint(protocol, 0), ec);
  }
  if (!ec) {
    // Connected, the socket hears only its peer and learns of an ICMP port unreachable.
    socket->connect(target->endpoint, ec);
  }
  if (!ec) {
    // The receive loop reads the native handle directly and takes EAGAIN to mean the socket is
    // empty; a blocking socket would stall the thread there.
    socket->non_blocking(true, ec);
    detail::configure_quic_socket(*socket);
  }
  if (ec) {
    co_return fail(ErrorKind::Io, "quic dial: " + ec.message());
  }
  // Everything of the connection runs on its socket's strand.
  auto executor = socket->get_executor();
  // The caller may be on another executor; co_spawn runs the rest on the strand and resumes the
  // caller with the result.
  co_return co_await asio::co_spawn(executor, dial_on_strand(std::move(*target), std::move(socket)),
                                    asio::use_awaitable);
}

Task<Expected<std::shared_ptr<QuicConnection>>> QuicTransport::dial_on_strand(
    QuicEndpoint target, QuicConnection::SocketPtr socket) {
  auto connection =
      QuicConnection::create_client(socket, target.endpoint, credentials_, target.peer, config_);
  if (!connection) {
    co_return std::unexpected(connection.error());
  }
  auto live = *connection;
  // The socket serves this connection only, so it closes with it, which also wakes
  // receive_for_connection and lets it end.
  live->on_closed([socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  // Spawned before the handshake is awaited, because the peer's replies reach the connection only
  // through this loop.
  core::spawn_logged(socket->get_executor(), receive_for_connection(socket, live), kLog,
                     "quic dial receive");
  auto identity = co_await live->handshake();
  if (!identity) {
    // The receive loop holds its own reference, so dropping live here would not end the
    // connection; closing it does.
    live->close();
    co_return std::unexpected(identity.error());
  }
  co_return live;
}

// Binds the socket but reads nothing until start() is called on the result. A /p2p part in the
// address is accepted and has no effect.
Expected<std::shared_ptr<QuicListener>> QuicTransport::listen(
    const Multiaddr& address, std::optional<asio::any_io_executor> strand) {
  auto target = quic_endpoint_of(address);
  if (!target) {
    return std::unexpected(target.error());
  }
  auto socket = std::make_shared<asio::ip::udp::socket>(
      strand ? *strand : asio::any_io_executor(asio::make_strand(io_)));
  boost::system::error_code ec;
  socket->open(target->endpoint.protocol(), ec);
  if (!ec) {
    // Bound but not connected, unlike a dialling socket, so datagrams from different senders
    // arrive here.
    socket->bind(target->endpoint, ec);
  }
  if (!ec) {
    socket->non_blocking(true, ec);
    detail::configure_quic_socket(*socket);
  }
  if (ec) {
    return fail(ErrorKind::Io, "quic listen on " + address.to_string() + ": " + ec.message());
  }
  // The constructor reads the local address back from the bound socket, so a request for port 0
  // shows the port the kernel chose.
  return std::shared_ptr<QuicListener>(new QuicListener(std::move(socket), credentials_, config_));
}

// ---- listener ----

QuicListener::QuicListener(QuicConnection::SocketPtr socket,
                           std::shared_ptr<detail::QuicCredentials> credentials, QuicConfig config)
    : socket_(std::move(socket)),
      credentials_(std::move(credentials)),
      config_(config),
      local_address_(quic_address_of(socket_->local_endpoint())) {}

void QuicListener::start(QuicConnectionHandler on_connection, QuicAdmission admission) {
  auto self = shared_from_this();
  // Stored before the loop is spawned, because accept() reads it and the loop may start at once on
  // another thread.
  admission_ = std::move(admission);
  core::spawn_logged(socket_->get_executor(), receive_loop(std::move(on_connection)), kLog,
                     "quic listener");
}

// The caller need not be on the socket's executor; one that is may find the work done on return.
// Repeated calls do nothing.
void QuicListener::close() {
  auto self = shared_from_this();
  asio::dispatch(socket_->get_executor(), [self] {
    if (self->closed_) {
      return;
    }
    self->closed_ = true;
    // The table is emptied before the connections are closed: their on_closed callbacks erase from
    // connections_, which would break a loop over it. A callback that calls close() again stops at
    // closed_, already set.
    auto connections = std::move(self->connections_);
    self->connections_.clear();
    for (auto& [from, connection] : connections) {
      connection->close();
    }
    boost::system::error_code ignored;
    self->socket_->close(ignored);
  });
}

// Lets existing connections go on while new ones, inbound or dialled, are refused. The socket
// closes with the last of them: here if there are none, otherwise from the callback set in
// track().
void QuicListener::stop_accepting() {
  auto self = shared_from_this();
  asio::dispatch(socket_->get_executor(), [self] {
    self->accepting_ = false;
    if (self->connections_.empty()) {
      self->close();
    }
  });
}

// The only reader of the shared socket. A datagram from a known endpoint goes to its connection,
// one from an unknown endpoint to accept() as a possible first packet. self keeps the listener
// alive while the loop runs.
Task<void> QuicListener::receive_loop(QuicConnectionHandler on_connection) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  asio::ip::udp::endpoint from;
  // The connections that got datagrams in this turn; each sends once at its end.
  std::vector<std::shared_ptr<QuicConnection>> touched;
  bool more_waiting = false;
  while (!closed_) {
    const auto ec = co_await await_readable(*socket_, more_waiting);
    // closed_ is tested too, because a posted turn reports no error even if the listener closed
    // meanwhile.
    if (closed_ || ec == asio::error::operation_aborted) {
      break;
    }
    std::size_t turns = 0;
    for (; turns < kReceivesPerTurn && !closed_; ++turns) {
      detail::UdpReceived got;
      const int error = detail::receive_udp(socket_->native_handle(), buffer, from, got);
      if (error == EAGAIN || error == EWOULDBLOCK) {
        break;
      }
      if (error != 0) {
        continue;  // an ICMP error of an earlier send; the socket goes on
      }
      detail::for_each_datagram(buffer, got, [&](std::span<const std::uint8_t> packet) {
        auto found = connections_.find(from);
        if (found == connections_.end()) {
          // accept() feeds this packet to the new connection itself; later packets from the same
          // endpoint find the table entry and take the path below.
          accept(from, packet, on_connection);
          return;
        }
        auto connection = found->second;  // receiving may end it and erase the entry
        connection->receive(packet);
        // Keeps touched free of duplicates: a connection that got 20 datagrams in this batch is
        // flushed once, not 20 times. The stored reference keeps it valid until then, even if it
        // has left the table.
        if (std::find(touched.begin(), touched.end(), connection) == touched.end()) {
          touched.push_back(std::move(connection));
        }
      });
    }
    more_waiting = turns == kReceivesPerTurn;
    for (auto& connection : touched) {
      connection->flush();
    }
    touched.clear();
  }
}

void QuicListener::accept(const asio::ip::udp::endpoint& from, core::ByteView packet,
                          const QuicConnectionHandler& on_connection) {
  // Dialled connections share the table but do not use up inbound places: with 10 entries, 3 of
  // them dialled, 7 is compared with the limit. At a limit the packet is dropped before any
  // connection is created.
  if (!accepting_ || handshaking_ >= config_.max_handshaking_inbound ||
      connections_.size() - dialled_ >= config_.max_inbound_connections) {
    return;
  }
  auto connection = QuicConnection::create_server(socket_, from, packet, credentials_, config_);
  if (!connection) {
    return;  // not a client's first packet: nothing to answer
  }
  // Asked only after create_server succeeded, so packets that cannot open a connection never reach
  // the hook. Each admission is matched by one settled call in await_handshake.
  if (admission_.admit && !admission_.admit(from)) {
    return;  // the connection was never started; dropping it sends nothing
  }
  auto live = *connection;
  // Tracked before it starts, so the callback that removes the entry is in place even if the first
  // packet ends the connection.
  track(from, live, false);
  ++handshaking_;
  live->start();
  live->on_datagram(packet);
  // The handshake is awaited in a coroutine of its own, since the receive loop has to go on
  // delivering the packets it needs.
  core::spawn_logged(socket_->get_executor(), await_handshake(live, on_connection), kLog,
                     "quic inbound handshake");
}

void QuicListener::track(const asio::ip::udp::endpoint& from,
                         const std::shared_ptr<QuicConnection>& connection, bool dialled) {
  connections_[from] = connection;
  if (dialled) {
    ++dialled_;
  }
  // Weak, because the table owns the connection and the connection holds this callback; a strong
  // pointer would make a cycle.
  std::weak_ptr<QuicListener> weak = weak_from_this();
  connection->on_closed([weak, from, dialled, raw = connection.get()] {
    auto listener = weak.lock();
    if (!listener) {
      return;
    }
    auto found = listener->connections_.find(from);
    // raw is only compared, never dereferenced. By now the endpoint may belong to a newer
    // connection, whose entry and count must stay.
    if (found != listener->connections_.end() && found->second.get() == raw) {
      listener->connections_.erase(found);
      if (dialled) {
        --listener->dialled_;
      }
    }
    if (!listener->accepting_ && listener->connections_.empty()) {
      listener->close();  // the last connection of a listener that was removed
    }
  });
}

// Dials from the listening port, so the remote sees that port as the source. Replies arrive
// through receive_loop, so start() must have been called, and this must run on the socket's
// executor because it uses the table directly.
Task<Expected<std::shared_ptr<QuicConnection>>> QuicListener::dial(asio::ip::udp::endpoint remote,
                                                                   std::optional<PeerId> peer) {
  auto self = shared_from_this();
  // A listener that has stopped accepting refuses dials too, as a new entry would put off its
  // closing.
  if (closed_ || !accepting_) {
    co_return fail(ErrorKind::ConnectionClosed, "quic: the listener is closed");
  }
  boost::system::error_code ec;
  const auto local = socket_->local_endpoint(ec);
  if (ec || remote.protocol() != local.protocol()) {
    co_return fail(ErrorKind::Unsupported,
                   "quic: " + endpoint_text(remote) + " is not of the listener's address family");
  }
  // Since datagrams are routed by remote endpoint alone, a second connection to the same remote
  // would overwrite the first one's entry.
  if (connections_.contains(remote)) {
    co_return fail(ErrorKind::InvalidInput,
                   "quic: a connection with " + endpoint_text(remote) + " already uses the socket");
  }
  auto connection =
      QuicConnection::create_client(socket_, remote, credentials_, std::move(peer), config_);
  if (!connection) {
    co_return std::unexpected(connection.error());
  }
  auto live = *connection;
  // Must come before the handshake: without the entry, the peer's first reply would go to accept()
  // as if from a new client.
  track(remote, live, true);
  auto identity = co_await live->handshake();
  if (!identity) {
    live->close();
    co_return std::unexpected(identity.error());
  }
  co_return live;
}

// Sends one datagram of random bytes that belongs to no connection. What counts is the outgoing
// traffic, which can make a NAT on this side let the remote's packets in.
Expected<void> QuicListener::send_punch_packet(const asio::ip::udp::endpoint& remote) {
  if (closed_) {
    return fail(ErrorKind::ConnectionClosed, "quic: the listener is closed");
  }
  std::array<std::uint8_t, kQuicPunchPacketSize> payload{};
  if (RAND_bytes(payload.data(), static_cast<int>(payload.size())) != 1) {
    return fail(ErrorKind::Io, "quic: no random bytes for a hole-punch packet");
  }
  boost::system::error_code ec;
  socket_->send_to(asio::buffer(payload), remote, 0, ec);
  // A full socket buffer loses this one datagram; the sender sends more.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    return fail(ErrorKind::Io,
                "quic: hole-punch packet to " + endpoint_text(remote) + ": " + ec.message());
  }
  return {};
}

Task<void> QuicListener::await_handshake(std::shared_ptr<QuicConnection> connection,
                                         QuicConnectionHandler on_connection) {
  auto self = shared_from_this();
  auto identity = co_await connection->handshake();
  // The handshake place and the admission are given back before any early return, on success and
  // failure alike; a missed decrement would use up a place for good.
  --handshaking_;
  if (admission_.settled) {
    admission_.settled(connection->remote_endpoint());
  }
  if (!identity) {
    core::log_debug(kLog, "quic inbound handshake failed", {{"err", identity.error().message()}});
    co_return;
  }
  // Nothing to close here: close() has already gone through the table that held this connection.
  if (closed_) {
    co_return;
  }
  if (!accepting_) {
    connection->close();  // its listener went away during the handshake
    co_return;
  }
  // The table keeps its own reference, so the connection stays up even without a handler to take
  // it.
  if (on_connection) {
    on_connection(std::move(connection));
  }
}

}  // namespace halvo::libp2p
