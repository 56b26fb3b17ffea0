// Small request-response round trips on one connection between two swarms (each on its own
// thread), with the p50 round trip as a counter, beside the bare primitive: the same bytes
// there and back over a plain loopback TCP socket pair, measured in the same run.
// BM_RequestResponseAgainstBareTcp alternates the two in blocks within one benchmark, so that
// both see the same machine load, and reports the bare round trip's p50 over ours
// ("ratio_to_tcp": 1 would be as fast as bare TCP), and beside it what each round trip costs
// the whole process (both ends and every thread, from getrusage over each block): CPU time in
// user space and in the kernel, and the context switches, voluntary (a thread blocking) and
// involuntary (a thread preempted), and the allocations through operator new (this program's
// replacement counts them; what C libraries allocate with malloc is not counted).
// BM_ReactorRoundTripAgainstBareTcp measures the same way what Asio's reactor and coroutines
// alone cost, with the system calls of the stack's round trip: the ceiling of its ratio. It
// reports the same CPU, context-switch and allocation counters per round trip, so that the
// stack's kernel time can be set against the reactor's from one run.
// BM_SealedReactorRoundTripAgainstBareTcp is that row with the stack's two Noise frames sealed
// and opened at its ends (the ceiling for a stack that encrypts its frames), and
// BM_RoundTripAeadAgainstBareTcp times those four operations alone, against the bare round trip.
//
// Both sides ask and answer as the node does: on the swarm's strand, the asking side calling
// send_request from the handler that took the previous answer and taking each answer through
// next_event() (the node's event pump), the answering side answering from the handler that took
// the request. A round trip is timed from send_request to its answer reaching that handler.
#include <sys/resource.h>

// The counting operator delete below frees with free(), which GCC takes for a mismatch wherever
// it inlines it into a new expression's delete; new and delete here are one malloc-based pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "codec/codec.h"
#include "crypto/aead.h"
#include "crypto/random.h"
#include "libp2p/detail/signal.h"
#include "libp2p/noise.h"
#include "libp2p/swarm.h"
#include "p2p/base/own_protocols.h"

namespace {

// Every operator new of the program, whichever thread makes it. Each thread counts in a slot of
// its own with a plain load and store: a locked add per allocation would cost the measured side
// a few nanoseconds each, which the bare and reactor rows (that do not allocate) do not pay.
// Threads beyond the slots share the last one, with a locked add.
constexpr std::size_t kCountingSlots = 64;
std::array<std::atomic<std::uint64_t>, kCountingSlots> g_allocation_slots{};
std::atomic<std::size_t> g_next_slot{0};

void count_allocation() noexcept {
  thread_local std::size_t slot = kCountingSlots;
  if (slot == kCountingSlots)
    slot = std::min(g_next_slot.fetch_add(1, std::memory_order_relaxed), kCountingSlots - 1);
  auto& count = g_allocation_slots[slot];
  if (slot == kCountingSlots - 1)
    count.fetch_add(1, std::memory_order_relaxed);
  else
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::uint64_t allocations_so_far() noexcept {
  std::uint64_t total = 0;
  for (const auto& count : g_allocation_slots)
    total += count.load(std::memory_order_relaxed);
  return total;
}

}  // namespace

// The replaceable global allocation functions, counting; the others (arrays, nothrow) reach
// these through their default definitions.
void* operator new(std::size_t n) {
  count_allocation();
  if (void* p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align) {
  count_allocation();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

using namespace halvo;
using namespace halvo::libp2p;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestSize = 200;
constexpr std::size_t kAnswerSize = 40;
// Round trips run back to back in blocks of this many; the against-bare rows alternate such
// blocks with as many bare round trips.
constexpr int kBlock = 50;

core::Bytes small_item(std::size_t total) {
  core::Bytes out;
  codec::CborWriter(out).head(codec::cbor::kBytes, total - 2);
  out.resize(total, 0x11);
  return out;
}

Task<void> answer_everything(std::shared_ptr<Swarm> swarm) {
  const core::Bytes reply = small_item(kAnswerSize);
  while (true) {
    auto event = co_await swarm->next_event();
    if (auto* exchange = std::get_if<RequestResponseEvent>(&event)) {
      if (auto* req = std::get_if<RequestResponseEvent::Request>(&exchange->message))
        swarm->request_response().send_response(req->channel, reply);
    }
  }
}

// The asking side: a coroutine on the client swarm's strand that sends one request at a time,
// while round trips are allowed, and times each from send_request to its answer's event. The
// benchmark thread allows round trips and runs the client's io_context until one more has ended.
class Asker {
 public:
  Asker(asio::io_context& io, std::shared_ptr<Swarm> swarm, std::size_t behaviour, PeerId peer,
        core::Bytes request)
      : io_(io),
        state_(std::make_shared<State>(io, std::move(swarm), behaviour, std::move(peer),
                                       std::move(request))) {
    asio::co_spawn(state_->swarm->executor(), ask(state_), asio::detached);
  }

  // Runs `n` more round trips, one right after the other, with the client's io_context run as
  // the node runs its own (run(), stopped by the asking side after the last of them), not one
  // handler at a time from the benchmark's loop; false when one failed.
  bool run_block(std::size_t n) {
    state_->stop_at = state_->ended + n;
    asio::post(state_->swarm->executor(), [state = state_, n] {
      state->allowed += n;
      state->allowed_signal.notify();
    });
    io_.restart();
    io_.run();
    return !state_->failed;
  }
  [[nodiscard]] std::vector<double>& micros() { return state_->micros; }

 private:
  struct State {
    State(asio::io_context& i, std::shared_ptr<Swarm> s, std::size_t b, PeerId p, core::Bytes r)
        : io(i),
          swarm(std::move(s)),
          behaviour(b),
          peer(std::move(p)),
          request(std::move(r)),
          allowed_signal(swarm->executor()) {}
    asio::io_context& io;
    std::shared_ptr<Swarm> swarm;
    std::size_t behaviour;
    PeerId peer;
    core::Bytes request;
    detail::Signal allowed_signal;
    std::size_t allowed = 0;
    std::size_t started = 0;
    std::size_t ended = 0;
    std::size_t stop_at = 0;
    bool failed = false;
    std::vector<double> micros;
  };

  static Task<void> ask(std::shared_ptr<State> state) {
    while (true) {
      while (state->started >= state->allowed)
        (void)co_await state->allowed_signal.wait();
      ++state->started;
      const auto start = Clock::now();
      state->swarm->request_response().send_request(state->behaviour, state->peer, state->request);
      while (true) {
        auto event = co_await state->swarm->next_event();
        auto* exchange = std::get_if<RequestResponseEvent>(&event);
        if (exchange == nullptr)
          continue;
        if (std::holds_alternative<RequestResponseEvent::Response>(exchange->message)) {
          state->micros.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          break;
        }
        if (std::holds_alternative<RequestResponseEvent::OutboundFailed>(exchange->message)) {
          state->failed = true;
          break;
        }
      }
      ++state->ended;
      if (state->ended == state->stop_at)
        state->io.stop();
    }
  }

  asio::io_context& io_;
  std::shared_ptr<State> state_;
};

// What the process spent over a stretch of round trips, from getrusage (all threads).
struct Usage {
  double user_us = 0;
  double system_us = 0;
  double voluntary = 0;
  double involuntary = 0;
  double allocations = 0;

  static Usage now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto us = [](const timeval& t) { return 1e6 * static_cast<double>(t.tv_sec) + t.tv_usec; };
    return {us(r.ru_utime), us(r.ru_stime), static_cast<double>(r.ru_nvcsw),
            static_cast<double>(r.ru_nivcsw), static_cast<double>(allocations_so_far())};
  }
  void add(const Usage& from, const Usage& to) {
    user_us += to.user_us - from.user_us;
    system_us += to.system_us - from.system_us;
    voluntary += to.voluntary - from.voluntary;
    involuntary += to.involuntary - from.involuntary;
    allocations += to.allocations - from.allocations;
  }
  void report(benchmark::State& state, const char* prefix, std::size_t round_trips) const {
    if (round_trips == 0)
      return;
    const auto n = static_cast<double>(round_trips);
    const std::string p(prefix);
    state.counters[p + "_user_us"] = user_us / n;
    state.counters[p + "_sys_us"] = system_us / n;
    state.counters[p + "_vcsw"] = voluntary / n;
    state.counters[p + "_ivcsw"] = involuntary / n;
    state.counters[p + "_allocs"] = allocations / n;
  }
};

// A loopback TCP socket pair, no-delay at both ends, whose far end a thread of its own answers
// with blocking calls: the bare round trip the others are compared with.
class BareEcho {
 public:
  BareEcho() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), client_(io_), server_(io_) {
    client_.connect(acceptor_.local_endpoint());
    server_ = acceptor_.accept();
    client_.set_option(asio::ip::tcp::no_delay(true));
    server_.set_option(asio::ip::tcp::no_delay(true));
    echo_ = std::thread([this] {
      std::vector<std::uint8_t> in(kRequestSize), out(kAnswerSize, 1);
      boost::system::error_code ec;
      while (true) {
        asio::read(server_, asio::buffer(in), ec);
        if (ec)
          return;
        asio::write(server_, asio::buffer(out), ec);
        if (ec)
          return;
      }
    });
  }
  ~BareEcho() {
    client_.close();
    echo_.join();
  }
  BareEcho(const BareEcho&) = delete;
  BareEcho& operator=(const BareEcho&) = delete;

  // One request there and its answer back, in microseconds.
  double round_trip() {
    const auto start = Clock::now();
    asio::write(client_, asio::buffer(request_));
    asio::read(client_, asio::buffer(answer_));
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket client_;
  asio::ip::tcp::socket server_;
  std::vector<std::uint8_t> request_ = std::vector<std::uint8_t>(kRequestSize, 2);
  std::vector<std::uint8_t> answer_ = std::vector<std::uint8_t>(kAnswerSize);
  std::thread echo_;
};

void set_counters(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!micros.empty())
    state.counters["p50_us"] = micros[micros.size() / 2];
}

// The p50 round trips of `name` and of bare TCP, and bare's over `name`'s as ratio_to_tcp.
void set_ratio_counters(benchmark::State& state, const std::string& name,
                        std::vector<double>& micros, std::vector<double>& bare) {
  std::sort(micros.begin(), micros.end());
  std::sort(bare.begin(), bare.end());
  if (micros.empty() || bare.empty())
    return;
  const double p50 = micros[micros.size() / 2];
  const double bare_p50 = bare[bare.size() / 2];
  state.counters[name + "_p50_us"] = p50;
  state.counters["tcp_p50_us"] = bare_p50;
  state.counters["ratio_to_tcp"] = bare_p50 / p50;
}

void BM_RequestResponseRoundTrip(benchmark::State& state) {
  SwarmConfig config;
  config.ping.enabled = false;
  asio::io_context server_io;
  auto server = Swarm::create(server_io, Keypair::generate(), config);
  p2p::add_own_protocols(server->request_response());
  (void)server->listen_on(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
  const Multiaddr address = server->listen_addresses().at(0);
  asio::co_spawn(server->executor(), answer_everything(server), asio::detached);
  std::thread server_thread([&] {
    auto work = asio::make_work_guard(server_io);
    server_io.run();
  });

  asio::io_context client_io;
  auto client = Swarm::create(client_io, Keypair::generate(), config);
  const auto own = p2p::add_own_protocols(client->request_response());
  const std::size_t direct = own[0];
  client->add_peer_address(server->local_peer_id(), address);
  Asker asker(client_io, client, direct, server->local_peer_id(), small_item(kRequestSize));
  if (!asker.run_block(1))  // connects
    state.SkipWithError("request failed");
  asker.micros().clear();
  while (state.KeepRunningBatch(kBlock)) {
    if (!asker.run_block(kBlock)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  std::vector<double>& micros = asker.micros();
  set_counters(state, micros);

  client->close();
  client_io.run_for(std::chrono::milliseconds(50));
  asio::post(server->executor(), [server] { server->close(); });
  server_io.stop();
  server_thread.join();
}
BENCHMARK(BM_RequestResponseRoundTrip)->UseRealTime()->MinTime(2.0);

// The floor: the same request and answer sizes over a bare TCP socket pair.
void BM_BareTcpRoundTrip(benchmark::State& state) {
  BareEcho bare;
  std::vector<double> micros;
  for (auto _ : state)
    micros.push_back(bare.round_trip());
  set_counters(state, micros);
}
BENCHMARK(BM_BareTcpRoundTrip)->UseRealTime()->MinTime(1.0);

// Both round trips in one benchmark, alternating blocks of kBlock, each timed on its own.
void BM_RequestResponseAgainstBareTcp(benchmark::State& state) {
  SwarmConfig config;
  config.ping.enabled = false;
  asio::io_context server_io;
  auto server = Swarm::create(server_io, Keypair::generate(), config);
  p2p::add_own_protocols(server->request_response());
  (void)server->listen_on(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
  const Multiaddr address = server->listen_addresses().at(0);
  asio::co_spawn(server->executor(), answer_everything(server), asio::detached);
  std::thread server_thread([&] {
    auto work = asio::make_work_guard(server_io);
    server_io.run();
  });
  asio::io_context client_io;
  auto client = Swarm::create(client_io, Keypair::generate(), config);
  const std::size_t direct = p2p::add_own_protocols(client->request_response())[0];
  client->add_peer_address(server->local_peer_id(), address);
  Asker asker(client_io, client, direct, server->local_peer_id(), small_item(kRequestSize));

  BareEcho bare_echo;

  if (!asker.run_block(1))  // connects
    state.SkipWithError("request failed");
  asker.micros().clear();
  std::vector<double> bare;
  Usage ours_usage, bare_usage;
  bool bare_turn = false;
  while (state.KeepRunningBatch(kBlock)) {
    const Usage start = Usage::now();
    if (bare_turn) {
      for (int i = 0; i < kBlock; ++i)
        bare.push_back(bare_echo.round_trip());
    } else if (!asker.run_block(kBlock)) {
      state.SkipWithError("request failed");
      break;
    }
    (bare_turn ? bare_usage : ours_usage).add(start, Usage::now());
    bare_turn = !bare_turn;
  }
  std::vector<double>& ours = asker.micros();
  set_ratio_counters(state, "ours", ours, bare);
  ours_usage.report(state, "ours", ours.size());
  bare_usage.report(state, "tcp", bare.size());

  client->close();
  client_io.run_for(std::chrono::milliseconds(50));
  asio::post(server->executor(), [server] { server->close(); });
  server_io.stop();
  server_thread.join();
}
BENCHMARK(BM_RequestResponseAgainstBareTcp)->UseRealTime()->MinTime(3.0);

// The plaintexts of the two Noise transport frames of one of the stack's round trips above (the
// request's frame: its Yamux header, the multistream header, the proposal and the request; the
// answer's: the listener's two multistream answers and the answer), as they go on the wire
// (291 and 143 bytes, each with its length prefix and tag).
constexpr std::size_t kRequestFrame = 257;
constexpr std::size_t kAnswerFrame = 125;
constexpr std::size_t kYamuxHeader = 12;

// The reactor row's ends send their messages as they are.
struct PlainMessages {
  static constexpr std::size_t kRequestWire = kRequestSize;
  static constexpr std::size_t kAnswerWire = kAnswerSize;
  static bool seal_request(std::span<std::uint8_t>) { return true; }
  static bool open_request(std::span<std::uint8_t>) { return true; }
  static bool seal_answer(std::span<std::uint8_t>) { return true; }
  static bool open_answer(std::span<std::uint8_t>) { return true; }
};

// One Noise frame each way, sealed and opened as the stack's Noise channel does it (its cipher
// states, a Yamux header and a body gathered into one frame, opened in place), and of the sizes
// of the stack's frames: what the round trip's encryption adds to the reactor alone.
class SealedMessages {
 public:
  static constexpr std::size_t kRequestWire = 2 + kRequestFrame + kNoiseTagSize;
  static constexpr std::size_t kAnswerWire = 2 + kAnswerFrame + kNoiseTagSize;

  SealedMessages() {
    const core::Bytes there = crypto::random_bytes(crypto::kAeadKeySize);
    const core::Bytes back = crypto::random_bytes(crypto::kAeadKeySize);
    client_send_ = NoiseCipherState::with_key(there).value();
    server_receive_ = NoiseCipherState::with_key(there).value();
    server_send_ = NoiseCipherState::with_key(back).value();
    client_receive_ = NoiseCipherState::with_key(back).value();
  }
  bool seal_request(std::span<std::uint8_t> wire) { return seal(client_send_, request_, wire); }
  bool open_request(std::span<std::uint8_t> wire) { return open(server_receive_, wire); }
  bool seal_answer(std::span<std::uint8_t> wire) { return seal(server_send_, answer_, wire); }
  bool open_answer(std::span<std::uint8_t> wire) { return open(client_receive_, wire); }

 private:
  static bool seal(NoiseCipherState& cipher, const core::Bytes& plain,
                   std::span<std::uint8_t> wire) {
    const std::size_t sealed = wire.size() - 2;
    wire[0] = static_cast<std::uint8_t>(sealed >> 8);
    wire[1] = static_cast<std::uint8_t>(sealed);
    const core::ByteView parts[] = {core::ByteView(plain).first(kYamuxHeader),
                                    core::ByteView(plain).subspan(kYamuxHeader)};
    return cipher.encrypt_parts_into(parts, wire.subspan(2)).has_value();
  }
  static bool open(NoiseCipherState& cipher, std::span<std::uint8_t> wire) {
    const std::span<std::uint8_t> sealed = wire.subspan(2);
    return cipher.decrypt_into(sealed, sealed.first(sealed.size() - kNoiseTagSize)).has_value();
  }

  NoiseCipherState client_send_, server_receive_, server_send_, client_receive_;
  core::Bytes request_ = core::Bytes(kRequestFrame, 2);
  core::Bytes answer_ = core::Bytes(kAnswerFrame, 1);
};

// What Asio's reactor alone costs a round trip: both ends as coroutines on strands of their own
// io_context (one thread each), their sockets on the context's own executor, reading through the
// reactor and sending with one non-blocking send, as the stack's connections do, with nothing in
// between (no Yamux, multistream or request-response; with SealedMessages the Noise frames'
// encryption, else not even that). Blocks of kBlock alternate with the bare round trip, as above;
// the ratio is the most any stack built this way can reach against bare TCP (with SealedMessages:
// any stack that encrypts its frames as this one does).
template <class Messages>
void reactor_round_trips(benchmark::State& state, const std::string& name) {
  Messages messages;
  asio::io_context server_io;
  asio::io_context client_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(client_io.get_executor());
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept(server_io.get_executor());
  const asio::any_io_executor client_strand = asio::make_strand(client_io);
  const asio::any_io_executor server_strand = asio::make_strand(server_io);
  for (auto* socket : {&client, &server}) {
    socket->set_option(asio::ip::tcp::no_delay(true));
    socket->non_blocking(true);
  }
  std::atomic<bool> failed{false};
  auto answer_all = [&server, &messages, &failed]() -> Task<void> {
    std::vector<std::uint8_t> in(Messages::kRequestWire), out(Messages::kAnswerWire, 1);
    while (true) {
      auto [read_ec, n] =
          co_await asio::async_read(server, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      if (read_ec)
        co_return;
      if (!messages.open_request(in) || !messages.seal_answer(out)) {
        // Closed, so that the asking side's read ends instead of waiting for an answer.
        failed = true;
        boost::system::error_code ignored;
        server.close(ignored);
        co_return;
      }
      boost::system::error_code send_ec;
      server.send(asio::buffer(out), 0, send_ec);
      if (send_ec)
        co_return;
    }
  };
  asio::co_spawn(server_strand, answer_all(), asio::detached);
  std::thread server_thread([&] {
    auto work = asio::make_work_guard(server_io);
    server_io.run();
  });

  std::vector<double> reactor;
  auto ask_block = [&]() -> Task<void> {
    std::vector<std::uint8_t> request(Messages::kRequestWire, 2), answer(Messages::kAnswerWire);
    for (int i = 0; i < kBlock; ++i) {
      const auto start = Clock::now();
      boost::system::error_code send_ec;
      if (!messages.seal_request(request)) {
        failed = true;
        co_return;
      }
      client.send(asio::buffer(request), 0, send_ec);
      auto [read_ec, n] = co_await asio::async_read(client, asio::buffer(answer),
                                                    asio::as_tuple(asio::use_awaitable));
      if (send_ec || read_ec || !messages.open_answer(answer)) {
        failed = true;
        co_return;
      }
      reactor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
  BareEcho bare_echo;
  std::vector<double> bare;
  Usage reactor_usage, bare_usage;
  for (auto _ : state) {
    const Usage start = Usage::now();
    asio::co_spawn(client_strand, ask_block(), asio::detached);
    client_io.restart();
    client_io.run();
    if (failed) {
      state.SkipWithError("round trip failed");
      break;
    }
    const Usage middle = Usage::now();
    reactor_usage.add(start, middle);
    for (int i = 0; i < kBlock; ++i)
      bare.push_back(bare_echo.round_trip());
    bare_usage.add(middle, Usage::now());
  }
  set_ratio_counters(state, name, reactor, bare);
  reactor_usage.report(state, name.c_str(), reactor.size());
  bare_usage.report(state, "tcp", bare.size());

  client.close();
  server_io.stop();
  server_thread.join();
}

void BM_ReactorRoundTripAgainstBareTcp(benchmark::State& state) {
  reactor_round_trips<PlainMessages>(state, "reactor");
}
BENCHMARK(BM_ReactorRoundTripAgainstBareTcp)->UseRealTime()->MinTime(2.0);

// The reactor row with the stack's two Noise frames sealed and opened at the ends: the ceiling
// of the ratio for a stack that encrypts as this one does.
void BM_SealedReactorRoundTripAgainstBareTcp(benchmark::State& state) {
  reactor_round_trips<SealedMessages>(state, "sealed");
}
BENCHMARK(BM_SealedReactorRoundTripAgainstBareTcp)->UseRealTime()->MinTime(2.0);

// The encryption of one round trip on its own: the four operations on the stack's two frames
// (seal and open each way, as SealedMessages does them), timed together after each bare round
// trip, so that each runs as the stack's do, once between two trips through the kernel.
// "aead_over_tcp" is their p50 over the bare round trip's.
void BM_RoundTripAeadAgainstBareTcp(benchmark::State& state) {
  SealedMessages messages;
  BareEcho bare_echo;
  std::vector<std::uint8_t> request(SealedMessages::kRequestWire),
      answer(SealedMessages::kAnswerWire);
  std::vector<double> aead, bare;
  for (auto _ : state) {
    bare.push_back(bare_echo.round_trip());
    const auto start = Clock::now();
    const bool sealed = messages.seal_request(request) && messages.open_request(request) &&
                        messages.seal_answer(answer) && messages.open_answer(answer);
    aead.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!sealed) {
      state.SkipWithError("a frame failed");
      break;
    }
  }
  std::sort(aead.begin(), aead.end());
  std::sort(bare.begin(), bare.end());
  if (aead.empty())
    return;
  state.counters["aead_p50_us"] = aead[aead.size() / 2];
  state.counters["tcp_p50_us"] = bare[bare.size() / 2];
  state.counters["aead_over_tcp"] = aead[aead.size() / 2] / bare[bare.size() / 2];
}
BENCHMARK(BM_RoundTripAeadAgainstBareTcp)->UseRealTime()->MinTime(1.0);

}  // namespace
