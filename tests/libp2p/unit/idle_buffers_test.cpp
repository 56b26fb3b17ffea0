// What a connection keeps allocated once a burst is over: the Noise channel's buffers and the
// Yamux writer's queues grow with the traffic and must shrink back while the connection idles,
// since one host may hold hundreds of idle connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/clock.h"
#include "libp2p/noise_channel.h"
#include "libp2p/unit/pipe_fixture.h"
#include "libp2p/yamux.h"

namespace halvo::libp2p {
namespace {

using test::make_pipe;
using test::run_task;

core::Bytes pattern(std::size_t n) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i * 31 + i / 509);
  return b;
}

struct NoisePair {
  explicit NoisePair(asio::io_context& io, test::PipeOptions options) {
    auto [a, b] = make_pipe(io.get_executor(), options);
    std::optional<Expected<SecureChannel>> in;
    asio::co_spawn(
        io,
        [&, b = std::move(b)]() mutable -> Task<void> {
          in = co_await noise_secure_inbound(std::move(b), Keypair::generate());
        },
        asio::detached);
    auto out = run_task(io, noise_secure_outbound(std::move(a), Keypair::generate(), {}));
    io.restart();
    io.poll();
    if (!out || !in || !*in)
      throw std::runtime_error("noise handshake failed");
    writer = std::move(out->stream);
    reader = std::move((*in)->stream);
  }
  std::unique_ptr<NoiseStream> writer;
  std::unique_ptr<NoiseStream> reader;
};

TEST(IdleBuffers, ANoiseChannelWaitsWithItsIdleBuffersAfterABurst) {
  struct Row {
    const char* name;
    std::size_t burst;
    std::size_t max_read;  // largest piece the transport hands over at once
    bool grows;            // the burst is large enough to need the streaming buffer
  };
  const Row rows[] = {
      {"1 MiB in one go", 1 << 20, SIZE_MAX, true},
      {"1 MiB in 4 KiB pieces", 1 << 20, 4096, true},
      {"exactly one streaming buffer", kNoiseStreamingReadBuffer, SIZE_MAX, true},
      {"a small message", 100, SIZE_MAX, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    NoisePair pair(io, {.max_read = row.max_read});
    const auto burst = pattern(row.burst);
    asio::co_spawn(
        io, [&]() -> Task<void> { (void)co_await pair.writer->write(burst); }, asio::detached);
    core::Bytes got;
    std::size_t largest = 0;
    std::vector<std::uint8_t> buf(16 * 1024);
    while (got.size() < burst.size()) {
      auto n = run_task(io, pair.reader->read_some(buf));
      ASSERT_TRUE(n.has_value()) << n.error().message();
      ASSERT_GT(*n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      largest = std::max(largest, pair.reader->buffer_bytes());
    }
    EXPECT_EQ(got, burst);
    EXPECT_EQ(largest > kNoiseIdleReadBuffer, row.grows) << "largest buffer " << largest;

    // The next read waits for data that is not there: it must wait with the idle buffer, and
    // the writer keeps no large sealing buffer either.
    std::optional<Expected<std::size_t>> next;
    asio::co_spawn(
        io, [&]() -> Task<void> { next = co_await pair.reader->read_some(buf); }, asio::detached);
    io.restart();
    io.poll();
    ASSERT_FALSE(next.has_value());
    EXPECT_LE(pair.reader->buffer_bytes(), kNoiseIdleReadBuffer);
    EXPECT_LE(pair.writer->buffer_bytes(), kNoiseIdleWriteBuffer);

    // The channel carries on after shrinking.
    const auto tail = pattern(3000);
    ASSERT_TRUE(run_task(io, pair.writer->write(tail)).has_value());
    io.restart();
    io.poll();
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(core::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**next)), tail);
  }
}

// Runs `io` in real steps of a millisecond (a ManualClock's timers look at the clock once per
// step) until `done` holds, for at most two seconds.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
  for (int step = 0; step < 2000 && !done(); ++step) {
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Gives the timers a few steps to see where the clock stands.
void settle(asio::io_context& io) {
  for (int step = 0; step < 20; ++step) {
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
}

TEST(IdleBuffers, AYamuxWriterReleasesTheQueuesABurstGrewOnceItStaysIdle) {
  for (const std::size_t burst : {std::size_t{1} << 20, std::size_t{200}}) {
    SCOPED_TRACE(::testing::Message() << "bursts of " << burst << " bytes");
    asio::io_context io;
    core::ManualClock clock;
    // A narrow pipe, so that frames pile up in the writer's queue while the transport waits.
    auto [a, b] = make_pipe(io.get_executor(),
                            {.capacity_to_second = 64 * 1024, .capacity_to_first = 64 * 1024});
    YamuxConfig config;
    config.measure_rtt = false;
    config.clock = &clock;
    auto client = YamuxSession::create(std::move(a), YamuxRole::Client, config);
    auto server = YamuxSession::create(std::move(b), YamuxRole::Server, config);
    client->start();
    server->start();
    auto out = run_task(io, client->open_stream());
    ASSERT_TRUE(out.has_value());
    auto in = run_task(io, server->accept_stream());
    ASSERT_TRUE(in.has_value());
    const auto data = pattern(burst);
    // Sends one burst and reads it whole; the largest the writer's buffers grew meanwhile.
    auto send_burst = [&]() -> std::size_t {
      std::optional<Expected<void>> written;
      asio::co_spawn(
          io, [&]() -> Task<void> { written = co_await (*out)->write(data); }, asio::detached);
      core::Bytes got;
      std::size_t largest = 0;
      std::vector<std::uint8_t> buf(8 * 1024);
      while (got.size() < data.size()) {
        auto n = run_task(io, (*in)->read_some(buf));
        EXPECT_TRUE(n.has_value() && *n > 0);
        if (!n || *n == 0)
          break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        largest = std::max(largest, client->write_buffer_bytes());
      }
      io.restart();
      io.poll();
      EXPECT_TRUE(written.has_value() && written->has_value());
      EXPECT_EQ(got, data);
      return largest;
    };
    const bool grows = burst > kYamuxIdleWriteBuffers;

    EXPECT_EQ(send_burst() > kYamuxIdleWriteBuffers, grows);
    // Idle for less than the linger, then a second burst: the buffers it needs are still there
    // (released at once, every exchange of a flight faulted them in afresh).
    clock.advance(kYamuxIdleBufferLinger / 2);
    settle(io);
    if (grows) {
      EXPECT_GT(client->write_buffer_bytes(), kYamuxIdleWriteBuffers);
    }
    EXPECT_EQ(send_burst() > kYamuxIdleWriteBuffers, grows);
    // The linger counts from the second burst's end, not from the first's.
    clock.advance(kYamuxIdleBufferLinger / 2 + std::chrono::milliseconds(10));
    settle(io);
    if (grows) {
      EXPECT_GT(client->write_buffer_bytes(), kYamuxIdleWriteBuffers);
    }
    // Idle for the whole linger: what the writer keeps is bounded however large the burst.
    clock.advance(kYamuxIdleBufferLinger);
    EXPECT_TRUE(
        run_until(io, [&] { return client->write_buffer_bytes() <= kYamuxIdleWriteBuffers; }))
        << client->write_buffer_bytes() << " bytes kept";

    // The session carries on with the small buffers.
    EXPECT_EQ(send_burst() > kYamuxIdleWriteBuffers, grows);

    client->abort(Error(ErrorKind::ConnectionClosed, "test over"));
    server->abort(Error(ErrorKind::ConnectionClosed, "test over"));
    io.restart();
    io.poll();
    // Closed, the session lets its buffers go without waiting for the linger.
    EXPECT_TRUE(run_until(io, [&] { return client->write_buffer_bytes() == 0; }));
  }
}

}  // namespace
}  // namespace halvo::libp2p
