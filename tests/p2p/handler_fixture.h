// A node context for the inbound handler tests: a real (unconnected) swarm's strand, a real
// profile database, the blocking pool and virtual time, with the UI events the handlers emit
// kept in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/bytes.h"
#include "core/channel.h"
#include "crypto/signature.h"
#include "libp2p/swarm.h"
#include "p2p/base/clock_skew.h"
#include "p2p/base/commands.h"
#include "p2p/base/context.h"
#include "p2p/node_fixture.h"
#include "storage/key_gate.h"
#include "storage/store_pool.h"

namespace halvo::p2p::testing {

// The profile runtime with an unlocked session of `own` (or locked), its key gate and its
// notification quiet-until time.
class SessionProfile : public ProfileRuntimeView {
 public:
  SessionProfile(const crypto::Ed25519KeyPair& own, core::Bytes storage_key);
  core::Result<bool> unlocked() const override { return !locked_; }
  core::Result<bool> in_call() const override { return false; }
  core::Result<std::optional<storage::UnlockedSession>> session() const override;
  std::shared_ptr<storage::KeyGate> key_gate() const override { return gate_; }
  std::shared_ptr<NotificationQuiet> notification_quiet() const override { return quiet_; }
  // The key of the sessions handed out from now on (a key change installing its key).
  void set_storage_key(core::Bytes key);
  [[nodiscard]] core::Bytes storage_key() const;
  bool locked_ = false;
  std::shared_ptr<storage::KeyGate> gate_ = std::make_shared<storage::KeyGate>();
  std::shared_ptr<NotificationQuiet> quiet_ = std::make_shared<NotificationQuiet>();

 private:
  crypto::Ed25519KeyPair own_;
  mutable std::mutex key_mutex_;  // guards storage_key_
  core::Bytes storage_key_;
};

// A key change on `gate`, taken at construction: once a step waits for the gate, `install` runs
// (still alone at the gate) and the change is released, as a master-password change installs
// its key before it lets the store steps go on.
class KeyChangeThread {
 public:
  KeyChangeThread(std::shared_ptr<storage::KeyGate> gate, std::function<void()> install);
  ~KeyChangeThread() { join(); }
  void join();
  // Whether a step was waiting when the key was installed.
  [[nodiscard]] bool saw_a_waiter() const { return saw_waiter_; }

 private:
  std::atomic<bool> saw_waiter_{false};
  std::thread thread_;
};

// A swarm that watches no interfaces and pings nobody, on the test's clock.
libp2p::SwarmConfig quiet_config(const core::Clock& clock);

// What every strand fixture of the node tests builds: a real (unconnected) swarm on the test's
// io_context, the blocking pool, the command and outbox-wake channels, and a node state with its
// context, whose UI events are kept in order.
class NodeContextFixture : public ProfileStore {
 public:
  explicit NodeContextFixture(std::size_t pool_threads);
  ~NodeContextFixture() override;

  // A fresh node state knowing these bootstrap peers, and the context over it and `profile`.
  void make_context(std::shared_ptr<const ProfileRuntimeView> profile,
                    const std::vector<PeerId>& bootstrap = {});

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  libp2p::Keypair keypair_;
  std::shared_ptr<libp2p::Swarm> swarm_;
  std::unique_ptr<NodeState> state_;
  ClockSkewStore skew_{clock_};
  std::optional<core::Sender<NodeCommand>> commands_;
  std::optional<core::Receiver<NodeCommand>> command_receiver_;
  std::optional<core::Sender<OutboxPeerWake>> wakes_;
  std::optional<core::Receiver<OutboxPeerWake>> wake_receiver_;
  std::unique_ptr<NodeContext> ctx_;
  std::vector<std::pair<std::string, std::string>> ui_;
  // Lent to the node only by the tests that ask for it; the destructor joins the pool before it
  // goes, so no handler still holds one of its connections then.
  storage::StorePool stores_;
};

class HandlerFixture : public NodeContextFixture {
 public:
  HandlerFixture();

  // Runs a coroutine on the swarm's strand to its end and gives its value.
  template <class T>
  T run(std::function<Task<T>()> make) {
    std::optional<T> out;
    boost::asio::co_spawn(
        swarm_->executor(),
        [&]() -> Task<void> {
          auto task = make();
          out.emplace(co_await std::move(task));
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error) << "handler threw"; });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out && std::chrono::steady_clock::now() < limit) {
      if (io_.stopped())
        io_.restart();
      io_.run_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(out.has_value()) << "handler did not finish";
    return out ? std::move(*out) : T{};
  }

  crypto::Ed25519KeyPair own_;
  std::shared_ptr<SessionProfile> profile_;
};

}  // namespace halvo::p2p::testing
