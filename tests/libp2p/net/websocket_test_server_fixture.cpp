/*
 * Binds a loopback acceptor and runs a detached accept loop that spawns one coroutine per
 * connection. Each coroutine hands its socket to the TLS or the plain server function, and a
 * failed handshake there just ends it. The coroutines use the server's members, so the server must
 * live as long as the io_context runs.
 */
#include "libp2p/net/websocket_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "libp2p/net/websocket_test_serve.h"

namespace halvo::libp2p::test {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

std::string websocket_data_file(const char* name) {
  return std::string(HALVO_TEST_DATA_DIR) + "/" + name;
}

WebSocketTestServer::WebSocketTestServer(asio::io_context& io, bool tls,
                                         WebSocketBehaviour behaviour)
    : io_(io),
      acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      tls_(tls),
      behaviour_(behaviour) {
  // Loaded for plain servers too, so a missing file throws from the constructor in either mode.
  tls_context_.use_certificate_chain_file(websocket_data_file("websocket_server_cert.pem"));
  tls_context_.use_private_key_file(websocket_data_file("websocket_server_key.pem"),
                                    ssl::context::pem);
  // The acceptor is already bound and listening, so port() is valid before the io_context first
  // runs.
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

Task<void> WebSocketTestServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    // Counted before any handshake, so a refused or redirected attempt counts too.
    ++connections_;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

Task<void> WebSocketTestServer::serve(tcp::socket socket) {
  if (tls_)
    co_await serve_tls_websocket(std::move(socket), tls_context_, behaviour_, identity_);
  else
    co_await serve_plain_websocket(std::move(socket), behaviour_, identity_);
}

Task<void> serve_plain_websocket(tcp::socket socket, WebSocketBehaviour behaviour,
                                 const Keypair& identity) {
  boost::beast::tcp_stream plain(std::move(socket));
  // The redirect is written on the bare TCP stream, because async_accept would complete the
  // upgrade.
  if (behaviour == WebSocketBehaviour::Redirect) {
    co_await serve_websocket_redirect(plain);
    co_return;
  }
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(plain));
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return;
  ws.binary(true);
  if (behaviour == WebSocketBehaviour::OversizedMessage)
    co_await serve_websocket_oversized(ws);
  else
    co_await serve_websocket_libp2p(std::move(ws), identity);
}

}  // namespace halvo::libp2p::test
