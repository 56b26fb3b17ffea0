// One stream's throughput through TCP, Noise and Yamux on loopback, beside the bare AEAD
// (OpenSSL EVP ChaCha20-Poly1305 over 64 KiB pieces on one core) measured in the same run.
// The stream benchmark reports its ratio to the AEAD figure as the counter "ratio_to_aead".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "libp2p/tcp_transport.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kTransfer = 64 * 1024 * 1024;

// Bytes per second of EVP ChaCha20-Poly1305 sealing 64 KiB pieces, one context reused.
double aead_rate(benchmark::State* state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> key(32, 7), nonce(12, 0), in(kPiece, 1), out(kPiece + 16);
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  auto seal = [&] {
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kPiece);
    ++nonce[0];
    benchmark::DoNotOptimize(out.data());
  };
  double rate = 0;
  if (state != nullptr) {
    for (auto _ : *state)
      seal();
    state->SetBytesProcessed(static_cast<std::int64_t>(state->iterations() * kPiece));
  } else {
    const auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
      for (int i = 0; i < 64; ++i)
        seal();
      n += 64;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate = static_cast<double>(n * kPiece) / secs;
  }
  EVP_CIPHER_CTX_free(ctx);
  return rate;
}

void BM_AeadChaCha20Poly1305_64KiB(benchmark::State& state) {
  aead_rate(&state);
}
BENCHMARK(BM_AeadChaCha20Poly1305_64KiB);

// Runs the client's io_context until the future is ready (the session's loops never run out
// of work, so run() would not return).
template <class T>
T wait(asio::io_context& io, std::future<T>& future) {
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one();
  return future.get();
}

// A receiver on its own thread and io_context; the sender runs on the benchmark thread.
struct Loopback {
  Loopback() : server_transport(server_io, server_id), client_transport(client_io, client_id) {
    listener = server_transport.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
    listener->start([this](std::shared_ptr<Connection> c) {
      asio::co_spawn(c->executor(), sink(c), asio::detached);
    });
    server_thread = std::thread([this] {
      auto guard = asio::make_work_guard(server_io);
      server_io.run();
    });
    auto addr = listener->local_address().with_peer_id(server_id.peer_id());
    auto future = asio::co_spawn(client_io, client_transport.dial(addr), asio::use_future);
    connection = wait(client_io, future).value();
    auto opened =
        asio::co_spawn(connection->executor(), connection->open_stream(kSink), asio::use_future);
    stream = std::move(wait(client_io, opened).value().stream);
  }
  ~Loopback() {
    listener->close();
    server_io.stop();
    server_thread.join();
  }

  // Reads everything and answers one byte per kTransfer received.
  static Task<void> sink(std::shared_ptr<Connection> c) {
    auto s = co_await c->accept_stream(kSink);
    if (!s)
      co_return;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t got = 0;
    const std::uint8_t ack = 1;
    while (true) {
      auto n = co_await s->stream->read_some(buf);
      if (!n || *n == 0)
        co_return;
      got += *n;
      // The bench runs over TCP, so its streams are Yamux streams.
      sink_window.store(static_cast<YamuxStream&>(*s->stream).receive_window_size());
      while (got >= kTransfer) {
        got -= kTransfer;
        if (!co_await s->stream->write(core::ByteView(&ack, 1)))
          co_return;
      }
    }
  }

  // Sends kTransfer bytes in 64 KiB pieces and waits for the receiver's acknowledgement.
  void transfer() {
    auto run = [this]() -> Task<bool> {
      for (std::size_t sent = 0; sent < kTransfer; sent += kPiece) {
        if (!co_await stream->write(payload))
          co_return false;
      }
      std::uint8_t ack = 0;
      auto n = co_await stream->read_some(std::span(&ack, 1));
      co_return n&&* n == 1;
    };
    auto done = asio::co_spawn(connection->executor(), run(), asio::use_future);
    if (!wait(client_io, done))
      throw std::runtime_error("transfer failed");
  }

  static inline std::atomic<std::uint32_t> sink_window{0};
  static inline const std::vector<std::string> kSink{"/halvo-bench/sink/1.0.0"};
  asio::io_context server_io;
  asio::io_context client_io;
  Keypair server_id = Keypair::generate();
  Keypair client_id = Keypair::generate();
  TcpTransport server_transport;
  TcpTransport client_transport;
  std::shared_ptr<TcpListener> listener;
  std::thread server_thread;
  std::shared_ptr<Connection> connection;
  std::unique_ptr<ByteStream> stream;
  core::Bytes payload = core::Bytes(kPiece, 0x5a);
};

void BM_OneStreamTcpNoiseYamux(benchmark::State& state) {
  static const double aead = aead_rate(nullptr);
  Loopback loop;
  loop.transfer();  // windows grow to their working size first
  for (auto _ : state)
    loop.transfer();
  const double bytes = static_cast<double>(state.iterations() * kTransfer);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["aead_bytes_per_second"] = aead;
  state.counters["receive_window"] = Loopback::sink_window.load();
  state.counters["ratio_to_aead"] = benchmark::Counter(bytes / aead, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneStreamTcpNoiseYamux)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
