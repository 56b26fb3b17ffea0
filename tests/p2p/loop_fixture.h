// A node run loop on virtual time: a real swarm (no listener) on an io_context that the test
// drives, a manual clock, and a step table that records each call with its virtual second.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "p2p/base/context.h"
#include "p2p/node/run_loop.h"

namespace halvo::p2p::testing {

class FakeProfile : public ProfileRuntimeView {
 public:
  core::Result<bool> unlocked() const override { return answer(is_unlocked); }
  core::Result<bool> in_call() const override { return answer(has_call); }

  bool is_unlocked = false;
  bool has_call = false;
  bool poisoned = false;

 private:
  core::Result<bool> answer(bool value) const {
    if (poisoned)
      return core::fail(core::AppError::internal("runtime lock poisoned"));
    return value;
  }
};

struct StepCall {
  std::string step;
  double at;  // virtual seconds since the loop started
};

class LoopHarness : public ::testing::Test {
 protected:
  LoopHarness();
  ~LoopHarness() override;

  // Starts the loop; `seed` fixes the branch starts.
  void start(std::uint32_t seed = 7);
  // Moves virtual time to `seconds` after start in one jump and lets the loop handle every
  // branch that became due, until it sleeps again.
  void advance_to(double seconds);
  // Walks virtual time to `seconds` in steps of `step`, settling after each.
  void walk_to(double seconds, double step = 1.0);
  // Runs the io_context until `done` holds (false when it did not within a real-time bound).
  bool run_until(const std::function<bool()>& done);
  // Lets the loop take queued commands until it sleeps again.
  void settle();

  [[nodiscard]] std::size_t count(const std::string& step) const;
  [[nodiscard]] std::vector<double> times(const std::string& step) const;
  [[nodiscard]] double now_seconds() const;

  boost::asio::io_context io_;
  core::ManualClock clock_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  libp2p::Keypair keypair_;
  std::shared_ptr<libp2p::Swarm> swarm_;
  std::unique_ptr<NodeState> state_;
  ClockSkewStore skew_{clock_};
  std::shared_ptr<FakeProfile> profile_ = std::make_shared<FakeProfile>();
  std::vector<std::pair<std::string, std::string>> ui_events_;
  std::optional<core::Sender<NodeCommand>> commands_;
  std::optional<core::Receiver<NodeCommand>> receiver_;
  std::optional<core::Sender<OutboxPeerWake>> wakes_;
  std::optional<core::Receiver<OutboxPeerWake>> wake_receiver_;
  std::unique_ptr<NodeContext> ctx_;
  std::unique_ptr<NodeTimers> timers_;
  NodeSteps steps_;
  bool outbox_due_ = false;
  std::vector<StepCall> calls_;
  std::uint64_t passes_ = 0;
  std::optional<LoopExit> exit_;
  Instant started_at_{};
};

}  // namespace halvo::p2p::testing
