// The serving side of WebSocketTestServer over one stream type; included only by the two
// fixture files that instantiate it. The TLS side serves only the libp2p behaviour, which is
// all the tests ask of it: each behaviour over TLS would add a minute of template compile time.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "libp2p/connection.h"
#include "libp2p/detail/websocket_stream.h"
#include "libp2p/net/websocket_test_server.h"

namespace halvo::libp2p::test {

// Answers the upgrade request with a redirect.
template <class Next>
Task<void> serve_websocket_redirect(Next& next) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] =
      co_await http::async_read(next, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return;
  http::response<http::string_body> response(http::status::moved_permanently, 11);
  response.set(http::field::location, "ws://127.0.0.1:9/elsewhere");
  response.prepare_payload();
  co_await http::async_write(next, response, asio::as_tuple(asio::use_awaitable));
}

// Sends one message of 2000 bytes, then waits for the client to go.
template <class Next>
Task<void> serve_websocket_oversized(boost::beast::websocket::stream<Next>& ws) {
  const core::Bytes big(2000, 7);
  co_await ws.async_write(asio::buffer(big), asio::as_tuple(asio::use_awaitable));
  boost::beast::flat_buffer sink;
  co_await ws.async_read(sink, asio::as_tuple(asio::use_awaitable));
}

// Upgrades the accepted WebSocket to libp2p and echoes one "/echo/1" stream.
template <class Next>
Task<void> serve_websocket_libp2p(boost::beast::websocket::stream<Next> ws,
                                  const Keypair& identity) {
  auto stream = std::make_unique<detail::WebSocketStream<Next>>(std::move(ws));
  auto connection = co_await upgrade_inbound(
      std::move(stream), identity, Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value(),
      Multiaddr::parse("/ip4/127.0.0.1/tcp/2").value(), UpgradeConfig{});
  if (!connection)
    co_return;
  const std::array<std::string, 1> echo{"/echo/1"};
  auto in = co_await (*connection)->accept_stream(echo);
  if (!in)
    co_return;
  auto data = co_await read_to_end(*in->stream, 1 << 22);
  if (data)
    (void)co_await in->stream->write(*data);
  (void)co_await in->stream->close_write();
  (void)co_await (*connection)->accept_stream(echo);  // held until the client goes
}

}  // namespace halvo::libp2p::test
