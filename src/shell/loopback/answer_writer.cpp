/*
 * Sends a scheme answer in two steps: take_scheme_body fixes the length and splits off what is
 * still to be read, then write_streamed_answer sends the head with the bytes in hand and loops
 * over the rest. Reads run on the executor passed in while the connection's coroutine waits for
 * them.
 */
#include "shell/loopback/answer_writer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

namespace halvo::shell::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A client that takes no piece for this long is dropped instead of holding the answer open.
constexpr std::chrono::seconds kPieceWriteWait{30};

asio::awaitable<core::Result<std::string>> read_piece(std::shared_ptr<const SchemeBodyRest> rest,
                                                      std::uint64_t at, std::size_t want) {
  try {
    co_return rest->read(at, want);
  } catch (...) {
    // A throwing reader becomes a failed Result, which ends the answer like any other failed read.
    co_return core::fail(core::AppError::internal("a body piece could not be read"));
  }
}

}  // namespace

std::shared_ptr<const SchemeBodyRest> take_scheme_body(HttpAnswer& res, SchemeResponse& answer,
                                                       bool head_only) {
  std::shared_ptr<const SchemeBodyRest> rest = std::move(answer.rest);
  if (rest && (rest->offset != answer.body.size() || rest->end < rest->offset)) {
    rest.reset();
    answer.body.clear();
    res.result(http::status::internal_server_error);
  }
  // The end counts from the start of the body: with 100 bytes in hand, offset 100 and end 250, the
  // length is 250 and 150 bytes follow.
  res.content_length(rest ? rest->end : answer.body.size());
  if (head_only) {
    res.body().clear();
    return nullptr;
  }
  res.body() = std::move(answer.body);
  return rest;
}

asio::awaitable<bool> write_streamed_answer(beast::tcp_stream& stream, StreamedAnswer& answer,
                                            asio::any_io_executor reads) {
  auto [ec, written] = co_await http::async_write(stream, answer.head, kTuple);
  if (ec) {
    co_return false;
  }
  if (const std::shared_ptr<const SchemeBodyRest> rest = answer.rest) {
    for (std::uint64_t at = rest->offset; at < rest->end;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(rest->end - at, kSchemeBodyPiece));
      auto reading = asio::co_spawn(reads, read_piece(rest, at, want), asio::use_awaitable);
      core::Result<std::string> piece = co_await std::move(reading);
      // A short piece is fine, since the position advances by what came; an empty one would loop
      // without progress and a longer one could overrun the announced length.
      if (!piece || piece->empty() || piece->size() > want) {
        co_return false;
      }
      // Set anew for each piece, so the limit applies to one write and not to the whole answer.
      stream.expires_after(kPieceWriteWait);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(*piece), kTuple);
      if (wec) {
        co_return false;
      }
      at += piece->size();
    }
  }
  co_return answer.head.keep_alive();
}

}  // namespace halvo::shell::detail
