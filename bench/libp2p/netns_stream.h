// Pieces the namespace stream drivers share: a sink that reads every stream of the bench
// protocol to its end and closes its side, a sender that times one such stream, and the
// figures they print. MB is 10^6 bytes.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/connection.h"

namespace halvo::libp2p::bench {

inline constexpr std::size_t kPiece = 64 * 1024;
inline const std::string kBenchProtocol = "/halvo-bench/sink/1";

inline void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs `make_task()` on `on` as a root coroutine (co_spawn keeps the callable, and so a
// lambda's captures, alive until the task ends); an escaping exception is reported and stops
// `io`.
template <class MakeTask>
void spawn_root(asio::io_context& io, asio::any_io_executor on, MakeTask make_task,
                int& exit_code) {
  asio::co_spawn(on, std::move(make_task), [&io, &exit_code](const std::exception_ptr& e) {
    if (!e)
      return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      say(std::string("ERROR ") + ex.what());
    }
    exit_code = 1;
    io.stop();
  });
}

// Reads one stream to its end, `piece` bytes at a time at most, and closes our side, which
// tells the sender every byte arrived.
inline Task<void> drain(std::shared_ptr<ByteStream> stream, std::size_t piece = kPiece) {
  // Not zeroed: a sink of many short streams spent a few percent of its time clearing them.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
  for (;;) {
    auto n = co_await stream->read_some(std::span<std::uint8_t>(buffer.get(), piece));
    if (!n || *n == 0)
      break;
  }
  (void)co_await stream->close_write();
}

// Drains every stream of `protocol` the connection's peer opens, until the connection ends.
inline Task<void> sink_connection(std::shared_ptr<Connection> connection,
                                  std::string protocol = kBenchProtocol,
                                  std::size_t piece = kPiece) {
  const std::array<std::string, 1> protocols{protocol};
  for (;;) {
    auto in = co_await connection->accept_stream(protocols);
    if (!in)
      co_return;
    asio::co_spawn(connection->executor(),
                   drain(std::shared_ptr<ByteStream>(std::move(in->stream)), piece),
                   asio::detached);
  }
}

// Sends `bytes` on a new stream and waits for the sink's close; the seconds it took.
inline Task<Expected<double>> send_one(std::shared_ptr<Connection> connection, std::size_t bytes) {
  const std::array<std::string, 1> protocols{kBenchProtocol};
  const core::Bytes piece(kPiece, 0x42);
  const auto start = std::chrono::steady_clock::now();
  auto s = co_await connection->open_stream(protocols);
  if (!s)
    co_return std::unexpected(s.error());
  for (std::size_t sent = 0; sent < bytes; sent += kPiece) {
    auto written =
        co_await s->stream->write(core::ByteView(piece.data(), std::min(kPiece, bytes - sent)));
    if (!written)
      co_return std::unexpected(written.error());
  }
  auto closed = co_await s->stream->close_write();
  if (!closed)
    co_return std::unexpected(closed.error());
  auto end = co_await read_to_end(*s->stream, 16);
  if (!end)
    co_return std::unexpected(end.error());
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline std::string figure(double value, const char* format = "%.1f") {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), format, value);
  return text.data();
}

}  // namespace halvo::libp2p::bench
