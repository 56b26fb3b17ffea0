#include "p2p/handler_fixture.h"

#include <boost/asio/post.hpp>

#include "core/base64.h"
#include "crypto/random.h"

namespace halvo::p2p::testing {

using namespace std::chrono_literals;

SessionProfile::SessionProfile(const crypto::Ed25519KeyPair& own, core::Bytes storage_key)
    : own_(own.clone()), storage_key_(std::move(storage_key)) {}

core::Result<std::optional<storage::UnlockedSession>> SessionProfile::session() const {
  if (locked_)
    return std::optional<storage::UnlockedSession>{};
  return std::optional<storage::UnlockedSession>(
      storage::UnlockedSession{"Me", "pid", core::base64_encode(own_.public_key()), "fp",
                               own_.clone(), crypto::SecretBytes(storage_key())});
}

void SessionProfile::set_storage_key(core::Bytes key) {
  std::lock_guard lock(key_mutex_);
  storage_key_ = std::move(key);
}

core::Bytes SessionProfile::storage_key() const {
  std::lock_guard lock(key_mutex_);
  return storage_key_;
}

KeyChangeThread::KeyChangeThread(std::shared_ptr<storage::KeyGate> gate,
                                 std::function<void()> install) {
  storage::KeyChange change = storage::KeyGate::change(gate);
  thread_ =
      std::thread([this, gate, change = std::move(change), install = std::move(install)]() mutable {
        // Bounded, so that a step that never asks for the gate fails its test instead of hanging.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (gate->waiters() == 0 && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
        saw_waiter_ = gate->waiters() > 0;
        install();
        storage::KeyChange released = std::move(change);
      });
}

void KeyChangeThread::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

libp2p::SwarmConfig quiet_config(const core::Clock& clock) {
  libp2p::SwarmConfig config;
  config.clock = &clock;
  config.watch_interface_addresses = false;
  config.ping.enabled = false;
  return config;
}

NodeContextFixture::NodeContextFixture(std::size_t pool_threads)
    : pool_(pool_threads), keypair_(libp2p::Keypair::generate()) {
  swarm_ = libp2p::Swarm::create(io_, keypair_.clone(), quiet_config(clock_));
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  commands_.emplace(std::move(sender));
  command_receiver_.emplace(std::move(receiver));
  auto [wake_sender, wake_receiver] = core::make_channel<OutboxPeerWake>();
  wakes_.emplace(std::move(wake_sender));
  wake_receiver_.emplace(std::move(wake_receiver));
}

NodeContextFixture::~NodeContextFixture() {
  ctx_.reset();
  boost::asio::post(swarm_->executor(), [swarm = swarm_] { swarm->close(); });
  io_.run_for(5ms);
  io_.stop();
  pool_.join();
}

void NodeContextFixture::make_context(std::shared_ptr<const ProfileRuntimeView> profile,
                                      const std::vector<PeerId>& bootstrap) {
  ctx_.reset();
  state_ = std::make_unique<NodeState>(clock_, bootstrap, [] { return 0s; });
  ctx_ = std::make_unique<NodeContext>(
      NodeContext{swarm_, *state_, dir_, clock_, keypair_, keypair_.peer_id(), std::move(profile),
                  [this](std::string_view name, std::string payload) {
                    ui_.emplace_back(std::string(name), std::move(payload));
                  },
                  *commands_, *wakes_, pool_, skew_});
}

HandlerFixture::HandlerFixture()
    : NodeContextFixture(2),
      own_(crypto::Ed25519KeyPair::generate()),
      profile_(std::make_shared<SessionProfile>(own_, crypto::random_bytes(32))) {
  make_context(profile_);
}

}  // namespace halvo::p2p::testing
