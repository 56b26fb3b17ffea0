/*
 * Serves one TLS connection: the TLS handshake comes first, then the WebSocket upgrade inside it,
 * then the libp2p echo.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "libp2p/net/websocket_test_serve.h"
#include "libp2p/net/websocket_test_server.h"

namespace halvo::libp2p::test {

Task<void> serve_tls_websocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                               WebSocketBehaviour /*behaviour*/, const Keypair& identity) {
  namespace beast = boost::beast;
  beast::ssl_stream<beast::tcp_stream> secured(beast::tcp_stream(std::move(socket)), tls);
  auto [ec] = co_await secured.async_handshake(boost::asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  // A client that refuses the certificate ends the connection here, with no error reported.
  if (ec)
    co_return;
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(secured));
  auto [accept_ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accept_ec)
    co_return;
  // Beast sends text frames by default, and those must hold UTF-8, which libp2p bytes need not be.
  ws.binary(true);
  co_await serve_websocket_libp2p(std::move(ws), identity);
}

}  // namespace halvo::libp2p::test
