/*
 * Carries a ByteStream over one connected TCP socket that it owns and closes when it is destroyed.
 * Awaited reads and writes go through Asio, while a direct non-blocking send serves callers that
 * do not want to wait. System errors become the library's Error in one place, and the remote's
 * orderly end is reported as a read of zero bytes. The free functions set and read back the
 * kernel's keep-alive options and turn socket endpoints into multiaddrs.
 */
#include "libp2p/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libp2p/connection_bounds.h"

namespace halvo::libp2p {
namespace {

Error io_error(const boost::system::error_code& ec, std::string_view what) {
  // These codes mean the connection is over, so callers can tell them from other failures by kind.
  // operation_aborted belongs here because a read or write still pending when reset() closes the
  // socket completes with it. Anything else, such as a timed-out connection, is Io.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::operation_aborted) {
    return Error(ErrorKind::ConnectionClosed, fmt::format("tcp {}: {}", what, ec.message()));
  }
  return Error(ErrorKind::Io, fmt::format("tcp {}: {}", what, ec.message()));
}

}  // namespace

// Reading the executor from socket_ after the move works because socket_ is declared before
// executor_, and members are initialised in declaration order.
TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()) {}

TcpStream::TcpStream(asio::ip::tcp::socket socket, asio::any_io_executor connection)
    : socket_(std::move(socket)), executor_(std::move(connection)) {}

TcpStream::~TcpStream() {
  reset();
}

Expected<std::size_t> tcp_read_result(const boost::system::error_code& ec, std::size_t n) {
  // Tested before the general error branch, because io_error would turn the end of the stream into
  // ConnectionClosed.
  if (ec == asio::error::eof)
    return std::size_t{0};
  if (ec)
    return std::unexpected(io_error(ec, "read"));
  return n;
}

Task<Expected<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return tcp_read_result(ec, n);
}

Task<Expected<void>> TcpStream::write(core::ByteView data) {
  // async_write repeats its sends until all of the data is out or an error occurs, so n is not
  // needed on success. The bytes behind `data` must stay valid until then. After an error, part of
  // them may already have been sent.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(io_error(ec, "write"));
  co_return Expected<void>{};
}

Expected<std::size_t> TcpStream::write_some_now(core::ByteView data) {
  if (data.empty())
    return std::size_t{0};
  if (!socket_.is_open())
    return std::unexpected(io_error(asio::error::bad_descriptor, "write"));
  // The send the reactor would make first for an asynchronous write, made here: when the send
  // buffer takes everything, there is no completion to wait for (and none to run through the
  // event loop). MSG_DONTWAIT leaves the socket's own mode alone; MSG_NOSIGNAL turns a closed
  // peer into EPIPE instead of a signal.
  while (true) {
    const ssize_t n =
        ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The count may be short: with 1000 bytes given and room for 600, this returns 600 and the
    // caller still has the last 400 to send.
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    // A full send buffer is no error: 0 tells the caller that nothing was taken and the data has
    // to wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return std::size_t{0};
    // errno is wrapped in the system category so that io_error can compare it with Asio's codes:
    // EPIPE equals broken_pipe and so comes out as ConnectionClosed.
    return std::unexpected(io_error(
        boost::system::error_code(errno, boost::asio::error::get_system_category()), "write"));
  }
}

Task<Expected<void>> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // A socket that is no longer connected has no sending side left to end, so that case counts as
  // success.
  if (ec && ec != asio::error::not_connected)
    co_return std::unexpected(io_error(ec, "shutdown"));
  co_return Expected<void>{};
}

// Closing a closed socket does nothing, so the destructor may follow an explicit reset().
// Operations still pending complete with operation_aborted.
void TcpStream::reset() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Multiaddr TcpStream::local_address() const {
  boost::system::error_code ec;
  auto endpoint = socket_.local_endpoint(ec);
  return ec ? Multiaddr() : tcp_endpoint_address(endpoint);
}

Multiaddr TcpStream::remote_address() const {
  boost::system::error_code ec;
  // Fails once the socket is closed or no longer connected; the caller then gets an empty
  // Multiaddr, not an error.
  auto endpoint = socket_.remote_endpoint(ec);
  return ec ? Multiaddr() : tcp_endpoint_address(endpoint);
}

void set_connection_options(asio::ip::tcp::socket& socket, unsigned user_timeout_ms) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kTcpKeepAliveIdleSeconds,
               sizeof kTcpKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kTcpKeepAliveIntervalSeconds,
               sizeof kTcpKeepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kTcpKeepAliveProbes, sizeof kTcpKeepAliveProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

std::optional<TcpKeepAlive> tcp_keep_alive(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  asio::socket_base::keep_alive on;
  socket.get_option(on, ec);
  if (ec || !on.value())
    return std::nullopt;
  const int fd = socket.native_handle();
  TcpKeepAlive out;
  // getsockopt overwrites len with the size it wrote, so it is set again before each call. An
  // option that cannot be read leaves its field at 0.
  socklen_t len = sizeof(int);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &out.idle_seconds, &len);
  len = sizeof(int);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &out.interval_seconds, &len);
  len = sizeof(int);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &out.probes, &len);
  len = sizeof(unsigned);
  ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &out.user_timeout_ms, &len);
  return out;
}

Multiaddr tcp_endpoint_address(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // An IPv6 socket that also takes IPv4 reports IPv4 remotes in mapped form. Unwrapping them gives
  // one remote the same multiaddr whichever kind of socket it came through.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::vector<Component> parts;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    parts.push_back({Protocol::Ip4, core::Bytes(bytes.begin(), bytes.end())});
  } else {
    const auto bytes = address.to_v6().to_bytes();
    parts.push_back({Protocol::Ip6, core::Bytes(bytes.begin(), bytes.end())});
  }
  const std::uint16_t port = endpoint.port();
  // The port goes in high byte first: 4001 is 0x0FA1, stored as 0x0F, 0xA1.
  parts.push_back({Protocol::Tcp,
                   {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}});
  return Multiaddr::from_components(parts);
}

}  // namespace halvo::libp2p
