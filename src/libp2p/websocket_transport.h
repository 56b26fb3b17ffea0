// The WebSocket client transport: /ws, /wss and /tls/ws (optionally /tls/sni/<name>/ws) over
// TCP, carrying the libp2p byte stream in binary messages, then upgraded with Noise and Yamux
// like TCP. Host names are resolved with the operating system's resolver on a thread pool.
//
// TLS: the server's certificate must chain to a trusted root (the system store, or only the
// configured CA file) and name the DNS name of the address (the /sni name when given, else the
// /dns* host; an IP address when the address has no name). HTTP redirects are never followed:
// any answer other than the switch to WebSocket fails the dial.
//
// Threading: each connection runs on the executor given to dial(), else on its own strand of
// `io`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libp2p/address.h"
#include "libp2p/byte_stream.h"
#include "libp2p/connection.h"
#include "libp2p/identity.h"

namespace halvo::libp2p {

inline constexpr std::size_t kMaxWebSocketMessage = 268435456;  // 256 MiB

struct WebSocketConfig {
  std::size_t max_message_size = kMaxWebSocketMessage;
  // TCP connect, TLS and the WebSocket opening handshake together.
  std::chrono::milliseconds handshake_timeout{10000};
  // PEM file of the only roots trusted for /wss; the system's roots when absent.
  std::optional<std::string> ca_file;
};

// What a WebSocket address asks for.
struct WebSocketTarget {
  Multiaddr tcp_address;  // /ip4|ip6|dns|dns4|dns6/HOST/tcp/PORT
  std::string host;       // the host text of the address (name or IP)
  bool host_is_name = false;
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<std::string> sni;  // /tls/sni/<name>
  std::optional<PeerId> peer;      // trailing /p2p

  // The name the certificate must carry and the TLS server name: the SNI name, else the host.
  [[nodiscard]] const std::string& verify_name() const { return sni ? *sni : host; }
  // The Host header: the verify name, with the port.
  [[nodiscard]] std::string host_header() const;
};

// Reads <host>/tcp/<port>/(ws | wss | tls/ws | tls/sni/<name>/ws)[/p2p/<id>]; anything else is
// Unsupported.
[[nodiscard]] Expected<WebSocketTarget> websocket_target_of(const Multiaddr& address);

// True for the addresses this transport dials.
[[nodiscard]] bool is_websocket_address(const Multiaddr& address);

// A WebSocket byte stream before the libp2p upgrade, with the local end's address
// (<local ip>/tcp/<port>/ws, or /tls/ws when secured).
struct WebSocketLink {
  std::unique_ptr<ByteStream> stream;
  Multiaddr local_address;
};

class WebSocketTransport {
 public:
  // `io`, `identity` and `pool` must outlive the transport and its connections. Without a pool
  // addresses with host names are refused (Unsupported). The TLS context is made here; a CA
  // file that cannot be read fails later /wss dials with Io.
  WebSocketTransport(asio::io_context& io, const Keypair& identity, asio::thread_pool* pool,
                     WebSocketConfig config = {}, UpgradeConfig upgrade = {});
  WebSocketTransport(asio::io_context& io, const Keypair& identity, asio::thread_pool& pool,
                     WebSocketConfig config = {}, UpgradeConfig upgrade = {})
      : WebSocketTransport(io, identity, &pool, std::move(config), upgrade) {}
  ~WebSocketTransport();

  // The WebSocket byte stream alone (TCP, TLS, opening handshake), before any libp2p upgrade.
  Task<Expected<std::unique_ptr<ByteStream>>> connect(const Multiaddr& address);
  Task<Expected<WebSocketLink>> connect(const Multiaddr& address, asio::any_io_executor executor);
  // connect, then Noise and Yamux; a /p2p suffix must match the proven identity.
  Task<Expected<std::shared_ptr<Connection>>> dial(const Multiaddr& address);
  Task<Expected<std::shared_ptr<Connection>>> dial(const Multiaddr& address,
                                                   asio::any_io_executor executor);
  // The same over a TCP connection made elsewhere to the address's host and port (a tunnel
  // through the outbound proxy): TLS, the opening handshake and the upgrade. The socket's
  // executor runs the connection.
  Task<Expected<std::shared_ptr<Connection>>> dial_over(asio::ip::tcp::socket socket,
                                                        const Multiaddr& address);

 private:
  struct Tls;
  Task<Expected<WebSocketLink>> connect_resolved(const WebSocketTarget& target,
                                                 const Multiaddr& ip_address,
                                                 asio::any_io_executor executor);

  asio::io_context& io_;
  const Keypair& identity_;
  asio::thread_pool* pool_;
  WebSocketConfig config_;
  UpgradeConfig upgrade_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace halvo::libp2p
