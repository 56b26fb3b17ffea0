// One inbound direct message through the node's handler (decode, the acceptance gate with its
// two store steps on the blocking pool and the resumption on the node strand, verify, open,
// apply, the notifications and the answer), against the bare primitive in the same run: the
// same request decoded, its envelope read and applied by the store call on the same thread.
// Both store into a real profile database of their own, from a verified contact.
//
// The second pair runs as the node does: the handler's store steps on kept pooled connections
// (the message's and the sender-device step's), each request carrying the sender's signed
// device descriptor, against the bare decode and apply on one kept connection.
//
// The third runs the node's way for a sender who is a contact but not a verified one, whose
// messages the inbound rate limit counts: each request comes over another peer's connection, so
// that no per-peer window fills, and there are fewer of them than the shared window holds.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "codec/cbor_reader.h"
#include "core/base64.h"
#include "core/channel.h"
#include "core/time.h"
#include "crypto/random.h"
#include "libp2p/swarm.h"
#include "p2p/base/context.h"
#include "p2p/base/node_state.h"
#include "p2p/handlers/direct_message.h"
#include "records/direct_message.h"
#include "records/message_body.h"
#include "storage/db.h"
#include "storage/device_descriptor_store.h"
#include "storage/inbound_message.h"
#include "storage/store_pool.h"

namespace halvo::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMessages = 2000;  // iterations of each benchmark: one fresh message each
// Iterations of the unverified sender's line: below the shared window of unverified senders.
constexpr int kUnverifiedMessages = 500;

class Session : public ProfileRuntimeView {
 public:
  Session(const crypto::Ed25519KeyPair& own, core::Bytes key) : own_(own.clone()), key_(key) {}
  core::Result<bool> unlocked() const override { return true; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override {
    return std::optional<storage::UnlockedSession>(
        storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                                 own_.clone(), crypto::SecretBytes(key_)});
  }
  const crypto::Ed25519KeyPair& own() const { return own_; }
  const core::Bytes& key() const { return key_; }

 private:
  crypto::Ed25519KeyPair own_;
  core::Bytes key_;
};

// A profile folder with its database, a sender who is a verified contact, and the sender's
// requests, each a new message to this profile.
struct Receiver {
  explicit Receiver(bool with_device = false, const std::string& trust = "verified")
      : dir(fs::temp_directory_path() /
            ("halvo-inbound-bench-" + std::to_string(std::random_device{}()))),
        session(std::make_shared<Session>(crypto::Ed25519KeyPair::generate(),
                                          crypto::random_bytes(32))),
        sender_peer(libp2p::Keypair::generate().peer_id()) {
    fs::create_directories(dir);
    auto db = storage::open_db(dir);
    const std::string key = core::base64_encode(sender.public_key());
    (void)db->execute(
        "INSERT INTO contacts (id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c-sender', 'enc', ?1, "
        "?2, 'fp', '[]', ?3, '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00')",
        {sender_peer.to_string(), key, trust});
    const std::string to = core::base64_encode(session->own().public_key());
    std::optional<records::DeviceDescriptor> device;
    if (with_device) {
      const auto now = core::SystemClock::instance().wall_now();
      records::DeviceDescriptor d;
      d.version = 2;
      d.account_id = key;
      d.device_id = "sender-device";
      d.device_signing_public_key = key;
      d.device_peer_id = sender_peer.to_string();
      d.issued_at = core::format_rfc3339(now - 60s);
      d.expires_at = core::format_rfc3339(now + 24h);
      d.registry_epoch = 1;
      d.app_version = "1.0.0";
      d.signature_by_account = core::base64_encode(
          sender.sign(core::as_bytes(storage::device_descriptor_signing_text(d))));
      device = std::move(d);
    }
    for (int i = 0; i < kMessages; ++i) {
      auto envelope = records::seal_text_message(
          crypto::random_bytes(32), sender, "chat", key, to, "hello " + std::to_string(i),
          "direct_message_envelope", std::nullopt, std::nullopt);
      auto request = records::build_direct_request(
          *envelope, "Sender", sender_peer.to_string(), "fp", {},
          core::format_rfc3339(core::SystemClock::instance().wall_now()), std::nullopt);
      request.sender_device_descriptor = device;
      core::Bytes bytes;
      request.serialize_cbor(bytes);
      requests.push_back(std::move(bytes));
    }
  }
  ~Receiver() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::shared_ptr<Session> session;
  crypto::Ed25519KeyPair sender = crypto::Ed25519KeyPair::generate();
  PeerId sender_peer;
  std::vector<core::Bytes> requests;
};

void run_through_the_handler(benchmark::State& state, bool as_the_node,
                             const std::string& trust = "verified") {
  const bool verified = trust == "verified";
  Receiver r(as_the_node, trust);
  // An unverified sender's requests each come over a connection of their own peer.
  std::vector<PeerId> peers;
  if (!verified) {
    for (int i = 0; i < kUnverifiedMessages; ++i)
      peers.push_back(libp2p::Keypair::generate().peer_id());
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  const auto& clock = core::SystemClock::instance();
  const libp2p::Keypair keypair = libp2p::Keypair::generate();
  libp2p::SwarmConfig config;
  config.watch_interface_addresses = false;
  config.ping.enabled = false;
  auto swarm = libp2p::Swarm::create(io, keypair.clone(), config);
  auto [commands, command_receiver] = core::make_channel<NodeCommand>();
  auto [wakes, wake_receiver] = core::make_channel<OutboxPeerWake>();
  NodeState node_state(clock, std::vector<PeerId>{}, [] { return 0s; });
  ClockSkewStore skew(clock);
  NodeContext ctx{swarm,     node_state,
                  r.dir,     clock,
                  keypair,   keypair.peer_id(),
                  r.session, [](std::string_view, std::string) {},
                  commands,  wakes,
                  pool,      skew};
  storage::StorePool stores(1);
  if (as_the_node) {
    ctx.stores = &stores;
  }
  DirectMessageHandler handler(ctx);
  std::size_t next = 0;
  for (auto _ : state) {
    std::optional<records::DirectResponse> answer;
    boost::asio::co_spawn(
        swarm->executor(),
        [&]() -> Task<void> {
          auto responding =
              handler.respond(verified ? r.sender_peer : peers[next], r.requests[next]);
          answer.emplace(co_await std::move(responding));
        },
        [](std::exception_ptr) {});
    io.restart();
    while (!answer)
      io.run_one();
    if (answer->status != "received") {
      state.SkipWithError(("the handler refused: " + answer->reason.value_or("")).c_str());
      break;
    }
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
  boost::asio::post(swarm->executor(), [swarm] { swarm->close(); });
  io.restart();
  io.run_for(5ms);
  pool.join();
}

void BM_InboundDirectMessageThroughTheHandler(benchmark::State& state) {
  run_through_the_handler(state, false);
}
BENCHMARK(BM_InboundDirectMessageThroughTheHandler)->Iterations(kMessages)->UseRealTime();

void run_bare(benchmark::State& state, bool kept) {
  Receiver r(kept);
  std::optional<storage::Storage> kept_db;
  if (kept) {
    auto opened = storage::open_db(r.dir);
    if (!opened) {
      state.SkipWithError("the database did not open");
      return;
    }
    kept_db.emplace(std::move(*opened));
  }
  const std::string own_key = core::base64_encode(r.session->own().public_key());
  const storage::InboundSender sender{"Sender", r.sender_peer.to_string(), "fp", {}};
  std::size_t next = 0;
  for (auto _ : state) {
    codec::CborReader reader(r.requests[next]);
    auto request = records::DirectRequest::deserialize_cbor(reader);
    auto envelope = records::direct_request_envelope(*request);
    std::optional<storage::Storage> fresh;
    if (!kept) {
      auto opened = storage::open_db(r.dir);
      if (!opened) {
        state.SkipWithError("the database did not open");
        break;
      }
      fresh.emplace(std::move(*opened));
    }
    auto applied = storage::apply_inbound_message(kept ? *kept_db : *fresh, r.dir, r.session->key(),
                                                  r.session->own(), sender, own_key, *envelope,
                                                  request->envelope_json, std::nullopt);
    if (!applied || !applied->stored) {
      state.SkipWithError("the store did not apply the message");
      break;
    }
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareDecodeOpenAndApply(benchmark::State& state) {
  run_bare(state, false);
}
BENCHMARK(BM_BareDecodeOpenAndApply)->Iterations(kMessages)->UseRealTime();

void BM_InboundWithADeviceThroughTheHandlerOnKeptConnections(benchmark::State& state) {
  run_through_the_handler(state, true);
}
BENCHMARK(BM_InboundWithADeviceThroughTheHandlerOnKeptConnections)
    ->Iterations(kMessages)
    ->UseRealTime();

void BM_BareDecodeOpenAndApplyOnAKeptConnection(benchmark::State& state) {
  run_bare(state, true);
}
BENCHMARK(BM_BareDecodeOpenAndApplyOnAKeptConnection)->Iterations(kMessages)->UseRealTime();

void BM_InboundFromAnUnverifiedContactThroughTheHandlerOnKeptConnections(benchmark::State& state) {
  run_through_the_handler(state, true, "unverified");
}
BENCHMARK(BM_InboundFromAnUnverifiedContactThroughTheHandlerOnKeptConnections)
    ->Iterations(kUnverifiedMessages)
    ->UseRealTime();

}  // namespace
}  // namespace halvo::p2p
