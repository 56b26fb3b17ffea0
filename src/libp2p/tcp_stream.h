// A ByteStream over a connected TCP socket, the bottom layer of every TCP connection.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/address.h"
#include "libp2p/byte_stream.h"
#include "libp2p/connection_bounds.h"

namespace halvo::libp2p {

class TcpStream final : public ByteStream {
 public:
  // The socket's executor must be the connection's strand.
  explicit TcpStream(asio::ip::tcp::socket socket);
  // A socket on its context's own executor, for the connection's strand `connection`: each read
  // is then started and completed on the strand as before (the reading coroutine runs there),
  // while Asio keeps no tracked copy of the socket's executor for it (with a strand, every read
  // copies and releases the strand and counts its work: some six locked operations a read).
  TcpStream(asio::ip::tcp::socket socket, asio::any_io_executor connection);
  ~TcpStream() override;

  [[nodiscard]] asio::any_io_executor get_executor() override { return executor_; }
  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Expected<void>> write(core::ByteView data) override;
  Task<Expected<void>> close_write() override;
  void reset() override;
  // One non-blocking send: what the socket's send buffer takes now.
  Expected<std::size_t> write_some_now(core::ByteView data) override;

  // The addresses of the two ends as /ip4|/ip6/.../tcp/PORT.
  [[nodiscard]] Multiaddr local_address() const;
  [[nodiscard]] Multiaddr remote_address() const;
  [[nodiscard]] asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;  // the connection's strand
};

// What a read of the socket's async_read_some came to, as read_some reports it: the bytes read,
// 0 at the remote's end, ConnectionClosed or Io on an error.
[[nodiscard]] Expected<std::size_t> tcp_read_result(const boost::system::error_code& ec,
                                                    std::size_t n);

// The options every TCP connection of the stack gets: no-delay, keep-alive with the probe
// timing of connection_bounds.h and the user time-out for unacknowledged data, so the kernel
// finds a vanished peer whether or not data is in flight. Failures to set an option are ignored
// (the connection works without it).
void set_connection_options(asio::ip::tcp::socket& socket,
                            unsigned user_timeout_ms = kTcpUserTimeoutMs);

// The keep-alive timing actually in force on `socket` (idle, interval, probes in seconds and
// counts), or nullopt when keep-alive is off: for tests and diagnostics.
struct TcpKeepAlive {
  int idle_seconds = 0;
  int interval_seconds = 0;
  int probes = 0;
  unsigned user_timeout_ms = 0;  // TCP_USER_TIMEOUT
};
[[nodiscard]] std::optional<TcpKeepAlive> tcp_keep_alive(asio::ip::tcp::socket& socket);

// The multiaddr of a TCP endpoint (IPv4-mapped IPv6 endpoints become /ip4).
[[nodiscard]] Multiaddr tcp_endpoint_address(const asio::ip::tcp::endpoint& endpoint);

}  // namespace halvo::libp2p
