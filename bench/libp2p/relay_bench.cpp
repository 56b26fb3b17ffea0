// One stream's throughput through a circuit relay (A -> relay -> B, each hop TCP + Noise +
// Yamux on loopback, the relayed connection again Noise + Yamux inside the hop streams) beside
// a direct TCP connection A -> B, both in the same run on one thread. The relay here is a
// small in-process splice that answers HOP CONNECT, asks B with STOP CONNECT and then copies
// bytes both ways, as a relay node does.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/circuit.h"
#include "libp2p/relay_client.h"
#include "libp2p/tcp_transport.h"

// GCC 12 reports coroutine frames started from inside std::function targets as a
// new/delete mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kTransfer = 16 * 1024 * 1024;
const std::string kBenchProtocol = "/halvo-bench/sink/1";

template <class T>
std::optional<T> run(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> Task<void> { result.emplace(co_await std::move(task)); }, asio::detached);
  while (!result && io.run_one() > 0) {
  }
  return result;
}

// Reads every stream of `connection` to its end, then closes it: the sender's read_to_end
// returning means every byte arrived.
Task<void> sink(std::shared_ptr<Connection> connection) {
  const std::array<std::string, 1> protocols{kBenchProtocol};
  for (;;) {
    auto in = co_await connection->accept_stream(protocols);
    if (!in)
      co_return;
    std::vector<std::uint8_t> buffer(kPiece);
    for (;;) {
      auto n = co_await in->stream->read_some(buffer);
      if (!n || *n == 0)
        break;
    }
    (void)co_await in->stream->close_write();
  }
}

Task<void> pump(ByteStream& from, ByteStream& to) {
  std::vector<std::uint8_t> buffer(kPiece);
  for (;;) {
    auto n = co_await from.read_some(buffer);
    if (!n || *n == 0)
      break;
    if (!co_await to.write(core::ByteView(buffer.data(), *n)))
      break;
  }
  (void)co_await to.close_write();
}

struct Bench {
  asio::io_context io;
  Keypair a = Keypair::generate();
  Keypair b = Keypair::generate();
  Keypair r = Keypair::generate();
  TcpTransport ta{io, a};
  TcpTransport tb{io, b};
  TcpTransport tr{io, r};
  std::shared_ptr<TcpListener> b_listener;
  std::shared_ptr<TcpListener> r_listener;
  std::map<PeerId, std::shared_ptr<Connection>> at_relay;  // the relay's inbound connections
  std::shared_ptr<Connection> direct;
  std::shared_ptr<Connection> circuit;
  std::string error;

  // The relay's side of one HOP CONNECT from `caller`.
  Task<void> relay_hop(std::shared_ptr<Connection> caller) {
    const std::array<std::string, 1> hop{std::string(kCircuitHopProtocol)};
    const std::array<std::string, 1> stop{std::string(kCircuitStopProtocol)};
    for (;;) {
      auto in = co_await caller->accept_stream(hop);
      if (!in)
        co_return;
      auto body = co_await read_circuit_frame(*in->stream);
      auto asked = body ? decode_hop_message(*body) : Expected<HopMessage>(HopMessage{});
      if (!asked || !asked->peer || !at_relay.contains(asked->peer->id))
        continue;
      auto out = co_await at_relay[asked->peer->id]->open_stream(stop);
      if (!out)
        continue;
      StopMessage connect;
      connect.type = StopType::Connect;
      connect.peer = CircuitPeer{caller->remote_peer(), {}};
      (void)co_await write_circuit_frame(*out->stream, encode_stop_message(connect));
      (void)co_await read_circuit_frame(*out->stream);
      HopMessage ok;
      ok.type = HopType::Status;
      ok.status = CircuitStatus::Ok;
      (void)co_await write_circuit_frame(*in->stream, encode_hop_message(ok));
      auto there = std::shared_ptr<ByteStream>(std::move(in->stream));
      auto back = std::shared_ptr<ByteStream>(std::move(out->stream));
      asio::co_spawn(
          io, [there, back]() -> Task<void> { co_await pump(*there, *back); }, asio::detached);
      asio::co_spawn(
          io, [there, back]() -> Task<void> { co_await pump(*back, *there); }, asio::detached);
    }
  }

  Task<bool> set_up() {
    auto bl = tb.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    auto rl = tr.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    if (!bl || !rl)
      co_return false;
    b_listener = *bl;
    r_listener = *rl;
    b_listener->start(
        [this](std::shared_ptr<Connection> c) { asio::co_spawn(io, sink(c), asio::detached); });
    r_listener->start([this](std::shared_ptr<Connection> c) {
      at_relay[c->remote_peer()] = c;
      asio::co_spawn(io, relay_hop(c), asio::detached);
    });
    auto d = co_await ta.dial(b_listener->local_address().with_peer_id(b.peer_id()));
    const Multiaddr relay_addr = r_listener->local_address().with_peer_id(r.peer_id());
    auto a_r = co_await ta.dial(relay_addr);
    auto b_r = co_await tb.dial(relay_addr);
    if (!d || !a_r || !b_r) {
      error = "dial failed";
      co_return false;
    }
    direct = *d;
    // B accepts the relay's STOP CONNECT and serves the relayed connection.
    auto b_relay = *b_r;
    asio::co_spawn(
        io,
        [this, b_relay]() -> Task<void> {
          const std::array<std::string, 1> stop{std::string(kCircuitStopProtocol)};
          auto s = co_await b_relay->accept_stream(stop);
          if (!s)
            co_return;
          auto relayed = co_await accept_relayed_connection(b_relay, std::move(s->stream), b);
          if (relayed)
            co_await sink(*relayed);
        },
        asio::detached);
    // Let the relay see both connections before asking it for the circuit.
    while (at_relay.size() < 2 && io.poll_one() > 0) {
    }
    auto c = co_await dial_through_relay(
        *a_r, relay_addr.with(Component{Protocol::P2pCircuit, {}}).with_peer_id(b.peer_id()), a);
    if (!c) {
      error = c.error().message();
      co_return false;
    }
    circuit = *c;
    co_return true;
  }
};

Task<bool> send_one(std::shared_ptr<Connection> connection) {
  const std::array<std::string, 1> protocols{kBenchProtocol};
  auto s = co_await connection->open_stream(protocols);
  if (!s)
    co_return false;
  const core::Bytes piece(kPiece, 0x42);
  for (std::size_t sent = 0; sent < kTransfer; sent += kPiece) {
    if (!co_await s->stream->write(piece))
      co_return false;
  }
  (void)co_await s->stream->close_write();
  auto end = co_await read_to_end(*s->stream, 16);
  co_return end.has_value();
}

Bench& bench() {
  static Bench* instance = [] {
    auto* b = new Bench();
    auto ok = run(b->io, b->set_up());
    if (!ok || !*ok)
      b->error = b->error.empty() ? "set-up failed" : b->error;
    return b;
  }();
  return *instance;
}

void transfer(benchmark::State& state, bool through_relay) {
  Bench& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto ok = run(b.io, send_one(through_relay ? b.circuit : b.direct));
    if (!ok || !*ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}

void BM_DirectConnectionStream(benchmark::State& state) {
  transfer(state, false);
}
void BM_RelayCircuitStream(benchmark::State& state) {
  transfer(state, true);
}

BENCHMARK(BM_DirectConnectionStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayCircuitStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
