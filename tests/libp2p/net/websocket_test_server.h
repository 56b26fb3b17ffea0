// A WebSocket server for the transport's tests, on 127.0.0.1 (TLS with the test CA's
// certificate for "halvo.test", "localhost" and 127.0.0.1 when asked), that plays one behaviour
// per connection.
//
// The serving side instantiates Beast's WebSocket and HTTP templates over a plain and a TLS
// stream; each of the two lives in a fixture file of its own so that the suite's slowest
// translation units compile side by side instead of in one file.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "libp2p/byte_stream.h"
#include "libp2p/identity.h"

namespace halvo::libp2p::test {

enum class WebSocketBehaviour {
  Libp2p,            // upgrade to libp2p and echo one "/echo/1" stream
  Redirect,          // answer the upgrade with HTTP 301
  OversizedMessage,  // send one 2000-byte message
};

std::string websocket_data_file(const char* name);

class WebSocketTestServer {
 public:
  WebSocketTestServer(boost::asio::io_context& io, bool tls, WebSocketBehaviour behaviour);

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] const Keypair& identity() const { return identity_; }
  [[nodiscard]] int connections() const { return connections_; }

 private:
  Task<void> accept_loop();
  Task<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_context_{boost::asio::ssl::context::tls_server};
  bool tls_;
  WebSocketBehaviour behaviour_;
  Keypair identity_ = Keypair::generate();
  int connections_ = 0;
};

// One accepted connection, over plain TCP or after the server's TLS handshake (which plays the
// libp2p behaviour whatever is asked).
Task<void> serve_plain_websocket(boost::asio::ip::tcp::socket socket, WebSocketBehaviour behaviour,
                                 const Keypair& identity);
Task<void> serve_tls_websocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                               WebSocketBehaviour behaviour, const Keypair& identity);

}  // namespace halvo::libp2p::test
