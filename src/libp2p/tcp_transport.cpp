/*
 * Dials and accepts TCP connections and hands each socket to the upgrade that turns it into a
 * Connection. A dial parses the multiaddr, connects, sets the socket options, wraps the socket in
 * a TcpStream and upgrades it, all under one deadline; DNS names must be resolved to IP addresses
 * first. A listener runs one accept loop and gives every accepted socket a strand and an upgrade
 * coroutine of its own, so a slow handshake does not hold up the next accept. Outcomes reach the
 * owner through the two handlers passed to start().
 */
#include "libp2p/tcp_transport.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/spawn_logged.h"
#include "core/try.h"
#include "libp2p/connection_bounds.h"
#include "libp2p/detail/timeout.h"

namespace halvo::libp2p {
namespace {

const core::Logger kLog{"halvo::libp2p::tcp_transport"};

std::unexpected<Error> unsupported(const Multiaddr& address) {
  return fail(ErrorKind::Unsupported,
              fmt::format("not a TCP address this transport dials: {}", address.to_string()));
}

// Every failure here is of kind Io, even an aborted connect, unlike the errors of an established
// TcpStream, which can also be ConnectionClosed.
Error io_error(const boost::system::error_code& ec, std::string_view what) {
  return Error(ErrorKind::Io, fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

// Accepts exactly an IP component, a TCP port and optionally a peer id. A DNS address is refused
// as Unsupported, which is why dial_resolved looks names up before it dials.
Expected<TcpEndpoint> tcp_endpoint_of(const Multiaddr& address) {
  const auto parts = address.components();
  if (parts.size() < 2 || parts.size() > 3 || parts[1].protocol != Protocol::Tcp) {
    return unsupported(address);
  }
  asio::ip::address ip;
  if (parts[0].protocol == Protocol::Ip4) {
    asio::ip::address_v4::bytes_type b{};
    std::copy(parts[0].value.begin(), parts[0].value.end(), b.begin());
    ip = asio::ip::address_v4(b);
  } else if (parts[0].protocol == Protocol::Ip6) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(parts[0].value.begin(), parts[0].value.end(), b.begin());
    ip = asio::ip::address_v6(b);
  } else {
    return unsupported(address);
  }
  TcpEndpoint out{{ip, static_cast<std::uint16_t>(*parts[1].number())}, std::nullopt};
  // A third component may only name the peer. An address that goes on with another protocol after
  // the port is refused rather than dialled as plain TCP.
  if (parts.size() == 3) {
    if (parts[2].protocol != Protocol::P2p)
      return unsupported(address);
    out.peer = parts[2].peer_id();
  }
  return out;
}

Task<Expected<std::vector<Multiaddr>>> resolve_dns_address(const Multiaddr& address,
                                                           asio::thread_pool& pool) {
  auto parts = address.components();
  // An address that does not start with a name comes back unchanged as a list of one, so callers
  // need not tell the two cases apart.
  if (parts.empty() || (parts[0].protocol != Protocol::Dns && parts[0].protocol != Protocol::Dns4 &&
                        parts[0].protocol != Protocol::Dns6)) {
    co_return std::vector<Multiaddr>{address};
  }
  const Protocol kind = parts[0].protocol;
  // An owned string, because getaddrinfo needs a terminating null and the lookup runs on another
  // thread.
  const std::string host(core::as_text(parts[0].value));
  // getaddrinfo blocks, so it runs on the blocking pool and the answer comes back here.
  auto lookup = [host, kind]() -> Task<Expected<std::vector<asio::ip::address>>> {
    addrinfo hints{};
    hints.ai_family = kind == Protocol::Dns4   ? AF_INET
                      : kind == Protocol::Dns6 ? AF_INET6
                                               : AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
      co_return fail(ErrorKind::Io, fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));
    }
    std::vector<asio::ip::address> found;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        asio::ip::address_v4::bytes_type b{};
        // sin_addr is in network byte order, the same order bytes_type uses, so the bytes are
        // copied without a swap. The result list is freed below, hence the copy.
        std::memcpy(b.data(), &sin->sin_addr, 4);
        found.emplace_back(asio::ip::address_v4(b));
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        asio::ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        found.emplace_back(asio::ip::address_v6(b));
      }
    }
    ::freeaddrinfo(result);
    co_return found;
  };
  // `lookup` stays in this coroutine's frame while the pool runs it. The running lambda reads host
  // and kind from that closure, so it must not be a temporary that ends earlier.
  HALVO_CO_TRY_ASSIGN(const auto ips, co_await asio::co_spawn(pool, lookup(), asio::use_awaitable));
  std::vector<Multiaddr> out;
  for (const auto& ip : ips) {
    // Only the name is replaced, so the port and peer id carry over: a name with two addresses and
    // /tcp/4001 gives two multiaddrs, both ending in /tcp/4001.
    std::vector<Component> replaced = parts;
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      replaced[0] = Component{Protocol::Ip4, core::Bytes(b.begin(), b.end())};
    } else {
      const auto b = ip.to_v6().to_bytes();
      replaced[0] = Component{Protocol::Ip6, core::Bytes(b.begin(), b.end())};
    }
    auto addr = Multiaddr::from_components(replaced);
    // Drops duplicates but keeps the resolver's order, which is the order dial_resolved tries them
    // in.
    if (std::find(out.begin(), out.end(), addr) == out.end())
      out.push_back(std::move(addr));
  }
  if (out.empty())
    co_return fail(ErrorKind::Io, fmt::format("{} has no usable address", host));
  co_return out;
}

TcpTransport::TcpTransport(asio::io_context& io, const Keypair& identity, UpgradeConfig config)
    : io_(io), identity_(identity), config_(config) {}

Task<Expected<std::shared_ptr<Connection>>> TcpTransport::dial(const Multiaddr& address) {
  HALVO_CO_TRY_ASSIGN(const TcpEndpoint target, tcp_endpoint_of(address));
  // A new strand for each dial: the socket, the upgrade and the deadline all run on it, so they
  // need no locks among themselves.
  auto strand = asio::make_strand(io_);
  // The coroutine captures the identity by reference, so it must outlive the dial; the
  // configuration is copied.
  const Keypair& identity = identity_;
  const UpgradeConfig config = config_;
  // Connect and upgrade on the connection's strand; the caller resumes on its own executor.
  auto run = [strand, target, address, &identity,
              config]() -> Task<Expected<std::shared_ptr<Connection>>> {
    asio::ip::tcp::socket socket(strand);
    auto connect = [&]() -> Task<Expected<void>> {
      auto [ec] =
          co_await socket.async_connect(target.endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return std::unexpected(io_error(ec, fmt::format("connect to {}", address.to_string())));
      co_return Expected<void>{};
    };
    HALVO_CO_TRY(co_await connect());
    set_connection_options(socket, config.tcp_user_timeout_ms);
    auto stream = std::make_unique<TcpStream>(std::move(socket));
    // Both addresses are read before the stream is moved into the upgrade, because the pointer is
    // empty afterwards.
    Multiaddr local = stream->local_address();
    Multiaddr remote = stream->remote_address();
    // target.peer is empty when the address had no peer id, and the upgrade then gets no expected
    // identity from the address.
    co_return co_await upgrade_outbound(std::move(stream), identity, target.peer, std::move(local),
                                        std::move(remote), config);
  };
  // One deadline covers the TCP connect and the whole upgrade.
  co_return co_await asio::co_spawn(
      strand, detail::with_timeout(run(), config.upgrade_timeout, "outbound connection set-up"),
      asio::use_awaitable);
}

Task<Expected<std::shared_ptr<Connection>>> dial_tcp_from_listen_port(
    asio::any_io_executor executor, const Multiaddr& address, asio::ip::tcp::endpoint from,
    bool as_listener, const Keypair& identity, const PeerId& expected, UpgradeConfig config) {
  HALVO_CO_TRY_ASSIGN(const TcpEndpoint target, tcp_endpoint_of(address));
  // Everything but the identity is captured by value. The identity is a reference and must stay
  // valid until the connection is set up or has failed.
  auto run = [executor, target, address, from, as_listener, &identity, expected,
              config]() -> Task<Expected<std::shared_ptr<Connection>>> {
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    // Opened by hand because the order matters: the reuse options count only if set before bind,
    // and bind must come before connect to fix the source port. Each step runs only if the one
    // before succeeded, so ec keeps the first error. The reuse options let this socket share a
    // port that a listener holds, since listen() sets the same ones.
    socket.open(target.endpoint.protocol(), ec);
    if (!ec)
      socket.set_option(asio::ip::tcp::socket::reuse_address(true), ec);
    if (!ec)
      set_reuse_port(socket, ec);
    if (!ec)
      socket.bind(from, ec);
    if (ec)
      co_return std::unexpected(io_error(
          ec, fmt::format("bind port {} to punch to {}", from.port(), address.to_string())));
    auto [connect_ec] =
        co_await socket.async_connect(target.endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_ec)
      co_return std::unexpected(
          io_error(connect_ec, fmt::format("punch to {}", address.to_string())));
    set_connection_options(socket, config.tcp_user_timeout_ms);
    auto stream = std::make_unique<TcpStream>(std::move(socket));
    Multiaddr local = stream->local_address();
    Multiaddr remote = stream->remote_address();
    // Both ends of a punch may connect at once, so TCP does not say who is the listener. The flag
    // settles which side of the handshake this end takes.
    if (!as_listener)
      co_return co_await upgrade_outbound(std::move(stream), identity, expected, std::move(local),
                                          std::move(remote), config);
    HALVO_CO_TRY_ASSIGN(auto connection,
                        co_await upgrade_inbound(std::move(stream), identity, std::move(local),
                                                 std::move(remote), config));
    // The answering side learns the remote's identity from the handshake; a hole punch
    // reached the one peer it was meant for or nobody.
    if (connection->remote_peer() != expected) {
      co_await connection->close();
      co_return fail(ErrorKind::WrongPeerId,
                     fmt::format("punch to {} reached {}", address.to_string(),
                                 connection->remote_peer().to_string()));
    }
    co_return connection;
  };
  co_return co_await asio::co_spawn(
      executor, detail::with_timeout(run(), config.upgrade_timeout, "hole-punch connection set-up"),
      asio::use_awaitable);
}

Task<Expected<std::shared_ptr<Connection>>> TcpTransport::dial_resolved(const Multiaddr& address,
                                                                        asio::thread_pool& pool) {
  HALVO_CO_TRY_ASSIGN(const auto resolved, co_await resolve_dns_address(address, pool));
  std::optional<Error> last;
  for (const auto& candidate : resolved) {
    // Candidates are tried one after another, each with a full deadline of its own: three
    // addresses that never answer take three time-outs, besides the lookup.
    auto connection = co_await dial(candidate);
    if (connection)
      co_return connection;
    // A remote that proved another identity is an answer, not a reason to try the next IP.
    if (connection.error().kind() == ErrorKind::WrongPeerId)
      co_return connection;
    // Only the last candidate's error is reported when all fail.
    last = connection.error();
  }
  // `last` is set here: resolve_dns_address gives at least one address or an error, and each
  // candidate that did not return above stored its error.
  co_return std::unexpected(*last);
}

Expected<std::shared_ptr<TcpListener>> TcpTransport::listen(const Multiaddr& address) {
  HALVO_TRY_ASSIGN(const TcpEndpoint target, tcp_endpoint_of(address));
  // The options must be set before bind. Reuse of the port is also what lets
  // dial_tcp_from_listen_port bind to it while this acceptor is open. After listen() the kernel
  // queues connections in the backlog until start() begins to accept them.
  asio::ip::tcp::acceptor acceptor(io_);
  boost::system::error_code ec;
  acceptor.open(target.endpoint.protocol(), ec);
  if (!ec)
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    set_reuse_port(acceptor, ec);
  if (!ec)
    acceptor.bind(target.endpoint, ec);
  if (!ec)
    acceptor.listen(kTcpListenBacklog, ec);
  if (ec)
    return std::unexpected(io_error(ec, fmt::format("listen on {}", address.to_string())));
  return std::shared_ptr<TcpListener>(
      new TcpListener(std::move(acceptor), io_, identity_, config_));
}

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor, asio::io_context& io,
                         const Keypair& identity, UpgradeConfig config)
    : acceptor_(std::move(acceptor)), io_(io), identity_(identity), config_(config) {
  boost::system::error_code ec;
  // Read back from the socket rather than taken from the requested address: when port 0 was asked
  // for, this holds the port the kernel chose.
  local_address_ = tcp_endpoint_address(acceptor_.local_endpoint(ec));
}

void TcpListener::close() {
  boost::system::error_code ec;
  // A pending accept completes with operation_aborted, which ends the loop. Connections already
  // accepted have their own sockets and carry on.
  acceptor_.close(ec);
}

void TcpListener::start(ConnectionHandler on_connection, UpgradeFailureHandler on_failure) {
  // The failure callback holds the listener until the loop has ended.
  core::spawn_logged(acceptor_.get_executor(),
                     accept_loop(std::move(on_connection), std::move(on_failure)), kLog,
                     "tcp accept loop", [self = shared_from_this()] {});
}

Task<void> TcpListener::accept_loop(ConnectionHandler on_connection,
                                    UpgradeFailureHandler on_failure) {
  // Shared with each upgrade coroutine below, which uses the listener's identity and configuration
  // and may still be running after the loop has ended.
  auto self = shared_from_this();
  std::chrono::milliseconds backoff = kAcceptBackoffFirst;
  asio::steady_timer pause(acceptor_.get_executor());
  while (acceptor_.is_open()) {
    // Each accepted socket gets its own strand for its whole life.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                        asio::as_tuple(asio::use_awaitable));
    // The second test covers a close that came after an accept had completed but before this
    // coroutine resumed; the new socket is then dropped.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open())
      co_return;
    if (ec) {
      // E.g. too many open files: the connection stays in the backlog and accepting again at
      // once fails again at once, so pause (longer while it lasts), then listen on.
      pause.expires_after(backoff);
      // close() does not cancel this timer. A listener closed during the pause ends at the loop
      // condition once the pause is over.
      auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)wait_ec;
      // Doubles with each failure in a row up to the maximum: first, twice, then four times the
      // first pause. One successful accept starts it over.
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    // Taken before the socket is moved into the stream, so that the upgrade is spawned on the
    // strand made for this socket.
    auto executor = socket.get_executor();
    auto stream = std::make_unique<TcpStream>(std::move(socket));
    set_connection_options(stream->socket(), config_.tcp_user_timeout_ms);
    Multiaddr local = stream->local_address();
    Multiaddr remote = stream->remote_address();
    core::spawn_logged(
        executor,
        [self, stream = std::move(stream), local, remote, on_connection,
         on_failure]() mutable -> Task<void> {
          // The upgrade gets copies of the addresses, as `remote` is needed again if it fails.
          auto connection = co_await upgrade_inbound(std::move(stream), self->identity_, local,
                                                     remote, self->config_);
          if (connection) {
            // Runs on the connection's strand, not the acceptor's executor, so handlers of several
            // connections may run at the same time when several threads run the io_context. With
            // no handler set, the connection is simply let go.
            if (on_connection)
              on_connection(std::move(*connection));
          } else if (on_failure) {
            on_failure(remote, connection.error());
          }
        },
        kLog, "tcp inbound upgrade");
  }
}

}  // namespace halvo::libp2p
