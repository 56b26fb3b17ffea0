// The training run of the profile-guided build (cmake/HalvoProfileGuided.cmake): two swarms on
// loopback, each on a thread of its own as the program's node runs its network, taken through
// what the node does most, so that the compiler learns which of the network stack's paths are
// hot and lays them out and inlines them for that:
//   - fresh connections: dial, the Noise handshake, Yamux, identify and ping, one request each;
//   - request-response round trips on one connection, one at a time and in bursts of many in
//     flight, small (a message, a receipt) and larger (a file chunk, a profile card);
//   - one stream carrying a bulk transfer, as an attachment's does.
// It exits non-zero when a step fails: a broken stack must stop the build, not hand it a
// profile of its error paths.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "codec/codec.h"
#include "libp2p/byte_stream.h"
#include "libp2p/swarm.h"

namespace {

using namespace halvo;
using namespace halvo::libp2p;

constexpr int kFreshConnections = 24;
constexpr int kSmallRoundTrips = 20000;
constexpr int kChunkRoundTrips = 1500;
constexpr int kBursts = 150;
constexpr int kBurstSize = 24;
constexpr std::size_t kSmallRequest = 200;
constexpr std::size_t kSmallAnswer = 40;
constexpr std::size_t kChunkRequest = 64 * 1024;
constexpr std::size_t kChunkAnswer = 4 * 1024;
constexpr std::size_t kStreamPiece = 64 * 1024;
constexpr std::size_t kStreamBytes = 48 * 1024 * 1024;
const std::string kSinkProtocol = "/halvo-training/sink/1";
// About 3 s on an idle machine; a step that neither ends nor fails must not hang the build.
constexpr auto kTrainingLimit = std::chrono::minutes(5);

// One CBOR byte string of `total` bytes on the wire: what the request-response codec accepts.
core::Bytes item(std::size_t total) {
  core::Bytes out;
  // The head's length depends on the argument: the first that fits, from the shortest.
  for (std::size_t head : {1, 2, 3, 5}) {
    out.clear();
    codec::CborWriter(out).head(codec::cbor::kBytes, total - head);
    if (out.size() == head)
      break;
  }
  out.resize(total, 0x5a);
  return out;
}

// The two kinds of behaviour the node adds: a message protocol with a small answer limit and a
// record protocol whose answers may be large.
struct Behaviours {
  std::size_t message = 0;
  std::size_t record = 0;
};

Behaviours add_behaviours(RequestResponse& rr) {
  Behaviours b;
  b.message = rr.add({"direct_message", {"/halvo/direct-message/1.0.0"}, 1048576, 4096});
  b.record = rr.add({"profile_card", {"/halvo/profile-card/1.0.0"}, 1048576, 10485760});
  return b;
}

Task<void> answer_everything(std::shared_ptr<Swarm> swarm, Behaviours behaviours) {
  const core::Bytes small = item(kSmallAnswer);
  const core::Bytes chunk = item(kChunkAnswer);
  while (true) {
    auto event = co_await swarm->next_event();
    auto* exchange = std::get_if<RequestResponseEvent>(&event);
    if (exchange == nullptr)
      continue;
    if (auto* req = std::get_if<RequestResponseEvent::Request>(&exchange->message))
      swarm->request_response().send_response(
          req->channel, exchange->behaviour == behaviours.record ? chunk : small);
  }
}

// Reads each training stream to its end and closes its own side, so that the sender's
// read_to_end shows every byte arrived.
Task<void> sink(NegotiatedStream stream, PeerId, ConnectionId) {
  std::vector<std::uint8_t> buffer(kStreamPiece);
  while (true) {
    auto n = co_await stream.stream->read_some(buffer);
    if (!n || *n == 0)
      break;
  }
  (void)co_await stream.stream->close_write();
}

// The asking side's steps, each run on its swarm's strand (run_step) and true when it ended well.
class Client {
 public:
  Client(std::shared_ptr<Swarm> swarm, PeerId server)
      : swarm_(std::move(swarm)), server_(std::move(server)) {
    behaviours_ = add_behaviours(swarm_->request_response());
  }

  // Sends `count` requests at once and waits for all their answers.
  Task<bool> round_trips(std::size_t behaviour, const core::Bytes& request, int count) {
    for (int i = 0; i < count; ++i)
      swarm_->request_response().send_request(behaviour, server_, request);
    int answered = 0;
    while (answered < count) {
      auto event = co_await swarm_->next_event();
      auto* exchange = std::get_if<RequestResponseEvent>(&event);
      if (exchange == nullptr)
        continue;
      if (std::holds_alternative<RequestResponseEvent::Response>(exchange->message))
        ++answered;
      else if (std::holds_alternative<RequestResponseEvent::OutboundFailed>(exchange->message))
        co_return false;
    }
    co_return true;
  }

  Task<bool> one_by_one(std::size_t behaviour, const core::Bytes& request, int count) {
    for (int i = 0; i < count; ++i) {
      const bool ok = co_await round_trips(behaviour, request, 1);
      if (!ok)
        co_return false;
    }
    co_return true;
  }

  Task<bool> bulk_stream() {
    std::vector<std::string> protocols{kSinkProtocol};
    auto opened = co_await swarm_->open_stream(server_, std::move(protocols));
    if (!opened)
      co_return false;
    const core::Bytes piece(kStreamPiece, 0x42);
    for (std::size_t sent = 0; sent < kStreamBytes; sent += kStreamPiece) {
      auto written = co_await opened->stream->write(piece);
      if (!written)
        co_return false;
    }
    auto closed = co_await opened->stream->close_write();
    if (!closed)
      co_return false;
    auto end = co_await read_to_end(*opened->stream, 16);
    co_return end.has_value();
  }

  [[nodiscard]] const Behaviours& behaviours() const { return behaviours_; }

 private:
  std::shared_ptr<Swarm> swarm_;
  PeerId server_;
  Behaviours behaviours_;
};

// Runs `step` on the client swarm's strand and the client's io_context until it ends.
bool run_step(asio::io_context& io, const std::shared_ptr<Swarm>& swarm, Task<bool> step) {
  bool ok = false;
  asio::co_spawn(
      swarm->executor(),
      [&]() -> Task<void> {
        ok = co_await std::move(step);
        io.stop();
      },
      asio::detached);
  io.restart();
  io.run();
  return ok;
}

void close_client(asio::io_context& io, const std::shared_ptr<Swarm>& swarm) {
  asio::post(swarm->executor(), [swarm] { swarm->close(); });
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
}

bool fail(const char* step) {
  std::fprintf(stderr, "network training: %s failed\n", step);
  return false;
}

bool train() {
  asio::io_context server_io;
  auto server = Swarm::create(server_io, Keypair::generate());
  const Behaviours served = add_behaviours(server->request_response());
  server->set_stream_handler(kSinkProtocol, sink);
  if (!server->listen_on(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()))
    return fail("listening");
  const Multiaddr address = server->listen_addresses().at(0);
  asio::co_spawn(server->executor(), answer_everything(server, served), asio::detached);
  std::thread server_thread([&] {
    auto work = asio::make_work_guard(server_io);
    server_io.run();
  });
  auto stop_server = [&] {
    asio::post(server->executor(), [server] { server->close(); });
    server_io.stop();
    server_thread.join();
  };

  asio::io_context client_io;
  const core::Bytes small = item(kSmallRequest);
  const core::Bytes chunk = item(kChunkRequest);
  bool ok = true;
  for (int i = 0; ok && i < kFreshConnections; ++i) {
    auto swarm = Swarm::create(client_io, Keypair::generate());
    swarm->add_peer_address(server->local_peer_id(), address);
    Client client(swarm, server->local_peer_id());
    ok = run_step(client_io, swarm, client.round_trips(client.behaviours().message, small, 1)) ||
         fail("a fresh connection's request");
    close_client(client_io, swarm);
  }

  auto swarm = Swarm::create(client_io, Keypair::generate());
  swarm->add_peer_address(server->local_peer_id(), address);
  Client client(swarm, server->local_peer_id());
  const Behaviours& b = client.behaviours();
  ok = ok && (run_step(client_io, swarm, client.one_by_one(b.message, small, kSmallRoundTrips)) ||
              fail("the small round trips"));
  ok = ok && (run_step(client_io, swarm, client.one_by_one(b.record, chunk, kChunkRoundTrips)) ||
              fail("the chunk round trips"));
  for (int i = 0; ok && i < kBursts; ++i) {
    ok = run_step(client_io, swarm,
                  client.round_trips(i % 4 == 0 ? b.record : b.message, i % 4 == 0 ? chunk : small,
                                     kBurstSize)) ||
         fail("a burst of requests");
  }
  ok = ok && (run_step(client_io, swarm, client.bulk_stream()) || fail("the bulk stream"));
  close_client(client_io, swarm);
  stop_server();
  return ok;
}

}  // namespace

int main() {
  std::thread([] {
    std::this_thread::sleep_for(kTrainingLimit);
    std::fprintf(stderr, "network training: not done after %d minutes\n",
                 static_cast<int>(kTrainingLimit.count()));
    std::_Exit(EXIT_FAILURE);
  }).detach();
  return train() ? EXIT_SUCCESS : EXIT_FAILURE;
}
