// One stream's throughput through TCP, Noise and Yamux on loopback, beside two floors measured
// in the same run: the bare AEAD (OpenSSL EVP ChaCha20-Poly1305 over 64 KiB pieces on one core,
// counter "ratio_to_aead") and a bare loopback TCP copy of the same bytes in the same pieces
// (counter "ratio_to_tcp"; the two copies alternate, one of each per iteration, so both see the
// same machine load). It also reports the CPU each side spent per GiB of our stream (the sending
// thread, the receiving thread and the frame workers, from /proc/self/task/*/schedstat) and how
// often the workers were woken, per second, during the transfers and while idle.
//
// The arguments: whether the frame workers heed the machine's load average (1, as the program
// runs) or not (0), to show whether resting on a busy machine helps; and a pause after each
// 64 KiB piece (µs), for the workers' cost when work comes now and then (the TCP ratio then
// means nothing).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "libp2p/detail/frame_workers.h"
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

using Clock = std::chrono::steady_clock;

long this_thread_id() {
  return static_cast<long>(::syscall(SYS_gettid));
}

// A thread's time on a CPU (ns) and the times it was put on one (its wake-ups, roughly).
struct ThreadUse {
  double cpu_ns = 0;
  double switches_in = 0;
  ThreadUse& operator+=(const ThreadUse& o) {
    cpu_ns += o.cpu_ns;
    switches_in += o.switches_in;
    return *this;
  }
  ThreadUse operator-(const ThreadUse& o) const {
    return {cpu_ns - o.cpu_ns, switches_in - o.switches_in};
  }
};

ThreadUse thread_use(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  ThreadUse use;
  double waited = 0;
  in >> use.cpu_ns >> waited >> use.switches_in;
  return use;
}

// The frame workers' use, summed (found by their thread name).
ThreadUse workers_use() {
  ThreadUse sum;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr)
    return sum;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == detail::kWorkerThreadName)
      sum += thread_use(std::stol(entry->d_name));
  }
  ::closedir(dir);
  return sum;
}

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
      server_tid.store(this_thread_id());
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

  // Sends kTransfer bytes in 64 KiB pieces and waits for the receiver's acknowledgement; with a
  // pace, waits that long after each piece (work that comes now and then, as a transfer paced by
  // its requests offers it).
  void transfer(std::chrono::microseconds pace = {}) {
    auto run = [this, pace]() -> Task<bool> {
      asio::steady_timer timer(connection->executor());
      for (std::size_t sent = 0; sent < kTransfer; sent += kPiece) {
        if (!co_await stream->write(payload))
          co_return false;
        if (pace.count() > 0) {
          timer.expires_after(pace);
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          (void)ec;
        }
      }
      std::uint8_t ack = 0;
      auto n = co_await stream->read_some(std::span(&ack, 1));
      co_return n&&* n == 1;
    };
    auto done = asio::co_spawn(connection->executor(), run(), asio::use_future);
    if (!wait(client_io, done))
      throw std::runtime_error("transfer failed");
  }

  std::atomic<long> server_tid{0};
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

// The floor for the stream: kTransfer bytes over a bare loopback TCP socket pair, written in
// the same pieces and acknowledged with one byte, the reader on its own thread.
struct BareCopy {
  BareCopy() : acceptor(io, {asio::ip::address_v4::loopback(), 0}), client(io) {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    client.set_option(asio::ip::tcp::no_delay(true));
    server.set_option(asio::ip::tcp::no_delay(true));
    reader = std::thread([this] {
      std::vector<std::uint8_t> buf(256 * 1024);
      std::size_t got = 0;
      const std::uint8_t ack = 1;
      boost::system::error_code ec;
      while (true) {
        const std::size_t n = server.read_some(asio::buffer(buf), ec);
        if (ec)
          return;
        got += n;
        while (got >= kTransfer) {
          got -= kTransfer;
          asio::write(server, asio::buffer(&ack, 1), ec);
        }
      }
    });
  }
  ~BareCopy() {
    boost::system::error_code ec;
    client.close(ec);
    reader.join();
  }
  void transfer() {
    for (std::size_t sent = 0; sent < kTransfer; sent += kPiece)
      asio::write(client, asio::buffer(payload));
    std::uint8_t ack = 0;
    asio::read(client, asio::buffer(&ack, 1));
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server{io};
  std::thread reader;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kPiece, 0x5a);
};

void BM_OneStreamTcpNoiseYamux(benchmark::State& state) {
  static const double aead = aead_rate(nullptr);
  detail::heed_machine_load(state.range(0) != 0);
  const auto pace = std::chrono::microseconds(state.range(1));
  Loopback loop;
  BareCopy bare;
  loop.transfer();  // windows grow to their working size first
  bare.transfer();
  while (loop.server_tid.load() == 0)
    std::this_thread::yield();
  const long sender = this_thread_id();
  const long receiver = loop.server_tid.load();
  ThreadUse send_use, receive_use, worker_use;
  double ours_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    const ThreadUse s0 = thread_use(sender), r0 = thread_use(receiver), w0 = workers_use();
    const auto start = Clock::now();
    loop.transfer(pace);
    const auto ours_end = Clock::now();
    send_use += thread_use(sender) - s0;
    receive_use += thread_use(receiver) - r0;
    worker_use += workers_use() - w0;
    // Timed from here, not from ours_end: reading the threads' counters above takes about
    // 170 µs, which the floor's time must not hold (it made the ratio about 1 % too kind).
    const auto bare_start = Clock::now();
    bare.transfer();
    const auto bare_end = Clock::now();
    ours_s += std::chrono::duration<double>(ours_end - start).count();
    bare_s += std::chrono::duration<double>(bare_end - bare_start).count();
  }
  // The workers while nothing is sent.
  const ThreadUse idle0 = workers_use();
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle_s = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const ThreadUse idle = workers_use() - idle0;
  detail::heed_machine_load(true);

  const double bytes = static_cast<double>(state.iterations() * kTransfer);
  const double gib = bytes / (1024.0 * 1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["ours_bytes_per_second"] = bytes / ours_s;
  state.counters["tcp_bytes_per_second"] = bytes / bare_s;
  state.counters["ratio_to_tcp"] = bare_s / ours_s;
  state.counters["aead_bytes_per_second"] = aead;
  state.counters["ratio_to_aead"] = bytes / ours_s / aead;
  state.counters["receive_window"] = Loopback::sink_window.load();
  state.counters["send_cpu_s_per_gib"] = send_use.cpu_ns / 1e9 / gib;
  state.counters["receive_cpu_s_per_gib"] = receive_use.cpu_ns / 1e9 / gib;
  state.counters["workers_cpu_s_per_gib"] = worker_use.cpu_ns / 1e9 / gib;
  state.counters["worker_wakeups_per_s"] = worker_use.switches_in / ours_s;
  state.counters["idle_worker_wakeups_per_s"] = idle.switches_in / idle_s;
}
BENCHMARK(BM_OneStreamTcpNoiseYamux)
    ->ArgNames({"heed_load", "pace_us"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
