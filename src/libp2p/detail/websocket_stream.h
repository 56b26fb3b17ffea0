// The libp2p byte stream over a Beast WebSocket stream (plain or TLS): bytes go out as binary
// messages and come in from any message, whose boundaries mean nothing to libp2p. Shared by the
// client transport and the tests' server side.
#pragma once

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "libp2p/byte_stream.h"
#include "libp2p/detail/timeout.h"

namespace halvo::libp2p::detail {

template <class Next>
class WebSocketStream final : public ByteStream {
 public:
  using Socket = boost::beast::websocket::stream<Next>;

  explicit WebSocketStream(Socket socket) : ws_(std::move(socket)) { ws_.binary(true); }

  [[nodiscard]] asio::any_io_executor get_executor() override { return ws_.get_executor(); }

  Task<Expected<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    namespace websocket = boost::beast::websocket;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed)
        co_return std::size_t{0};
      if (ec == websocket::error::message_too_big)
        co_return fail(
            ErrorKind::LimitExceeded,
            fmt::format("websocket message is over the {}-byte limit", ws_.read_message_max()));
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
          ec == boost::asio::error::operation_aborted || ec == boost::beast::error::timeout)
        co_return fail(ErrorKind::ConnectionClosed,
                       fmt::format("websocket connection ended: {}", ec.message()));
      if (ec)
        co_return fail(ErrorKind::Io, fmt::format("websocket read: {}", ec.message()));
      if (n > 0)
        co_return n;
      // An empty message carries nothing; wait for the next.
    }
  }

  Task<Expected<void>> write(core::ByteView data) override {
    if (data.empty())
      co_return Expected<void>{};
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec)
      co_return fail(ErrorKind::ConnectionClosed, fmt::format("websocket write: {}", ec.message()));
    co_return Expected<void>{};
  }

  // WebSocket has no half-close: this starts the closing handshake, after which the remote
  // ends the connection. Bounded so that a silent remote cannot hold the caller.
  Task<Expected<void>> close_write() override {
    auto closing = [this]() -> Task<Expected<void>> {
      auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_code::normal,
                                           asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return fail(ErrorKind::ConnectionClosed,
                       fmt::format("websocket close: {}", ec.message()));
      co_return Expected<void>{};
    };
    auto result = co_await with_timeout(closing(), std::chrono::seconds(5), "websocket close");
    if (!result)
      reset();
    co_return result;
  }

  void reset() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  [[nodiscard]] Socket& socket() noexcept { return ws_; }

 private:
  Socket ws_;
};

}  // namespace halvo::libp2p::detail
