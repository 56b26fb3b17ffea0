// One QUIC stream's throughput on loopback, to be read beside BM_OneStreamTcpNoiseYamux of the
// same run (the same transfer over TCP, Noise and Yamux): the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "libp2p/multistream.h"
#include "libp2p/quic/quic_transport.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

constexpr std::size_t kQuicPiece = 64 * 1024;
// A whole number of pieces: 1024 writes of 64 KiB make exactly 64 MiB. The sender always writes
// full pieces, so a size that is not a multiple would overshoot and leave bytes counted towards
// the next transfer.
constexpr std::size_t kQuicTransfer = 64 * 1024 * 1024;
const std::vector<std::string> kQuicSink{"/halvo-bench/sink/1.0.0"};

// Runs `io` on the calling thread, one handler at a time, until the future is ready; an exception
// stored in the future is rethrown here.
template <class T>
T wait_for(asio::io_context& io, std::future<T>& future) {
  // Clears the stopped state that running out of work leaves behind; without it run_one() would
  // return at once and the loop would spin.
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one();
  }
  return future.get();
}

// A receiver on its own thread and io_context; the sender runs on the benchmark thread.
struct QuicLoopback {
  QuicLoopback()
      : server_transport(QuicTransport::create(server_io, server_id).value()),
        client_transport(QuicTransport::create(client_io, client_id).value()) {
    listener =
        server_transport->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value()).value();
    listener->start([](std::shared_ptr<QuicConnection> c) {
      asio::co_spawn(c->executor(), sink(c), asio::detached);
    });
    server_thread = std::thread([this] {
      // Keeps run() from returning while no handler is pending, so the thread lasts until the
      // destructor stops the context.
      auto guard = asio::make_work_guard(server_io);
      server_io.run();
    });
    auto addr = listener->local_address().with_peer_id(server_id.peer_id());
    auto dialled = asio::co_spawn(client_io, client_transport->dial(addr), asio::use_future);
    connection = wait_for(client_io, dialled).value();
    auto opened = asio::co_spawn(
        connection->executor(),
        [c = connection]() -> Task<Expected<std::unique_ptr<QuicStream>>> {
          auto s = co_await c->open_stream();
          if (!s) {
            co_return std::unexpected(s.error());
          }
          auto agreed = co_await multistream_select_outbound(**s, kQuicSink);
          if (!agreed) {
            co_return std::unexpected(agreed.error());
          }
          co_return std::move(*s);
        }(),
        asio::use_future);
    stream = wait_for(client_io, opened).value();
  }
  // The thread must be joined before the members go: destroying a joinable std::thread terminates
  // the process.
  ~QuicLoopback() {
    listener->close();
    server_io.stop();
    server_thread.join();
  }

  // Serves a single stream per connection and keeps it open across transfers, sending one byte
  // back for each 64 MiB read.
  static Task<void> sink(std::shared_ptr<QuicConnection> c) {
    auto s = co_await c->accept_stream();
    if (!s || !co_await multistream_select_inbound(**s, kQuicSink)) {
      co_return;
    }
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t got = 0;
    const std::uint8_t ack = 1;
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      if (!n || *n == 0) {
        co_return;
      }
      got += *n;
      // Reads need not line up with transfers, so any surplus is carried over: 64 MiB - 100 KiB
      // counted plus a 256 KiB read gives one ack and leaves 156 KiB.
      while (got >= kQuicTransfer) {
        got -= kQuicTransfer;
        if (!co_await (*s)->write(core::ByteView(&ack, 1))) {
          co_return;
        }
      }
    }
  }

  void transfer() {
    auto run = [this]() -> Task<bool> {
      for (std::size_t sent = 0; sent < kQuicTransfer; sent += kQuicPiece) {
        if (!co_await stream->write(payload)) {
          co_return false;
        }
      }
      std::uint8_t ack = 0;
      // Waiting for the ack makes the measured time cover the sink's reading as well as the
      // writes.
      auto n = co_await stream->read_some(std::span(&ack, 1));
      co_return n&&* n == 1;
    };
    auto done = asio::co_spawn(connection->executor(), run(), asio::use_future);
    if (!wait_for(client_io, done)) {
      throw std::runtime_error("transfer failed");
    }
  }

  // The contexts and keys precede the transports because members are initialised in declaration
  // order and the transports are created from them.
  asio::io_context server_io;
  asio::io_context client_io;
  Keypair server_id = Keypair::generate();
  Keypair client_id = Keypair::generate();
  std::unique_ptr<QuicTransport> server_transport;
  std::unique_ptr<QuicTransport> client_transport;
  std::shared_ptr<QuicListener> listener;
  std::thread server_thread;
  std::shared_ptr<QuicConnection> connection;
  std::unique_ptr<QuicStream> stream;
  core::Bytes payload = core::Bytes(kQuicPiece, 0x5a);
};

void BM_OneStreamQuic(benchmark::State& state) {
  QuicLoopback loop;
  loop.transfer();  // congestion window up to its working size first
  for (auto _ : state) {
    loop.transfer();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuicTransfer));
}
// Wall-clock time, since the receiver's work is on another thread and would be missing from this
// thread's CPU time.
BENCHMARK(BM_OneStreamQuic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
