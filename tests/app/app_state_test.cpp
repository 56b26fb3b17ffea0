#include "app/app_state.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace halvo::app {
namespace {

using namespace std::chrono_literals;

// Nodes of the test's own behind the node core's handle: each runs on a thread that finishes on
// the shutdown command, unless started as stubborn, in which case it finishes only when
// released. (The real node under the state is tested in p2p_node_test.cpp.)
class FakeNodes {
 public:
  struct Node {
    std::filesystem::path location;
    std::shared_ptr<p2p::P2pRuntime> handle;
    std::optional<NodeBinding> binding;
    std::atomic<bool> got_shutdown{false};
  };

  ~FakeNodes() {
    for (const auto& node : nodes_) {
      (void)node->handle->post(p2p::Shutdown{});
    }
    release_.set_value();
    for (std::thread& t : threads_) {
      t.join();
    }
  }

  NodeStarter starter() {
    return [this](const std::filesystem::path& location, NodeBinding binding) {
      auto [sender, receiver] = core::make_channel<p2p::NodeCommand>();
      auto [wakes, unused_wakes] = core::make_channel<p2p::OutboxPeerWake>();
      auto stopped = std::make_shared<p2p::StoppedFlag>();
      auto node = std::make_shared<Node>();
      node->location = location;
      node->binding = binding;
      node->handle = std::make_shared<p2p::P2pRuntime>(
          location, std::nullopt, std::move(sender), std::move(wakes), stopped, p2p::ReplyLimits{});
      bool stubborn = next_stubborn_.exchange(false);
      threads_.emplace_back([node, stopped, stubborn, released = released_,
                             receiver = std::move(receiver),
                             unused = std::move(unused_wakes)]() mutable {
        while (auto command = receiver.recv()) {
          if (std::holds_alternative<p2p::Shutdown>(*command)) {
            node->got_shutdown = true;
            break;
          }
        }
        if (stubborn) {
          released.wait();
        }
        stopped->set();
      });
      std::lock_guard lock(mutex_);
      nodes_.push_back(node);
      return node->handle;
    };
  }

  void next_is_stubborn() { next_stubborn_ = true; }
  std::shared_ptr<Node> node(std::size_t i) {
    std::lock_guard lock(mutex_);
    return nodes_.at(i);
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return nodes_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<std::thread> threads_;
  std::atomic<bool> next_stubborn_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

UnlockedSession session_for(std::string profile) {
  return {profile, "Alice", "pid", "pk", "fp", crypto::SecretBytes(32), crypto::SecretBytes(32)};
}

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest()
      : state_("/data", "/data/profiles/a",
               AppState::Options{nodes_.starter(), [this] { ++outbox_removed_; }, 50ms}) {}

  FakeNodes nodes_;
  std::atomic<int> outbox_removed_{0};
  AppState state_;
};

TEST_F(AppStateTest, CreatingTheStateStartsTheNodeOfItsLocationLocked) {
  ASSERT_EQ(nodes_.count(), 1u);
  EXPECT_EQ(nodes_.node(0)->location, "/data/profiles/a");
  EXPECT_EQ(state_.p2p_runtime(), nodes_.node(0)->handle);
  EXPECT_FALSE(state_.session());
  EXPECT_EQ(state_.base_data_dir(), "/data");
}

TEST_F(AppStateTest, SwitchingToTheSameFolderChangesNothingEvenWhileUnlockedInACall) {
  state_.set_session(session_for("a"));
  ASSERT_TRUE(state_.begin_call({"c1", "chat"}));
  for (const char* same : {"/data/profiles/a", "/data/./profiles/a", "/data//profiles/a/"}) {
    EXPECT_TRUE(state_.switch_active_profile(same)) << same;
  }
  EXPECT_EQ(nodes_.count(), 1u);
  EXPECT_FALSE(nodes_.node(0)->got_shutdown);
  EXPECT_TRUE(state_.session());
}

TEST_F(AppStateTest, RefusedSwitchesLeaveLocationNodeAndRuntimeAlone) {
  struct Row {
    std::string name;
    bool unlocked;
    bool in_call;
    core::AppErrorKind error;
  };
  const Row rows[] = {
      {"unlocked is checked before the call", true, true,
       core::AppErrorKind::ProfileSwitchRequiresLock},
      {"unlocked", true, false, core::AppErrorKind::ProfileSwitchRequiresLock},
      {"locked in a call", false, true, core::AppErrorKind::AlreadyInCall},
  };
  for (const Row& row : rows) {
    state_.lock();
    if (row.unlocked) {
      state_.set_session(session_for("a"));
    }
    if (row.in_call) {
      ASSERT_TRUE(state_.begin_call({"c", "chat"}));
    }
    auto result = state_.switch_active_profile("/data/profiles/b");
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().kind(), row.error) << row.name;
    EXPECT_EQ(state_.active_profile_location(), "/data/profiles/a") << row.name;
    EXPECT_EQ(nodes_.count(), 1u) << row.name;
    EXPECT_FALSE(nodes_.node(0)->got_shutdown) << row.name;
    EXPECT_EQ(state_.session().has_value(), row.unlocked) << row.name;
  }
}

TEST_F(AppStateTest, ASwitchStopsTheOldNodeClearsTheRuntimeAndStartsTheNewOne) {
  state_.set_pending_pairing({"p1"});
  int removed_before = outbox_removed_;
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/b"));
  EXPECT_TRUE(nodes_.node(0)->got_shutdown);
  EXPECT_TRUE(nodes_.node(0)->handle->stopped());
  ASSERT_EQ(nodes_.count(), 2u);
  EXPECT_EQ(nodes_.node(1)->location, "/data/profiles/b");
  EXPECT_EQ(state_.p2p_runtime(), nodes_.node(1)->handle);
  EXPECT_EQ(state_.active_profile_location(), "/data/profiles/b");
  EXPECT_FALSE(state_.pending_pairing());
  EXPECT_EQ(outbox_removed_, removed_before + 1);
}

TEST_F(AppStateTest, ANodeThatDoesNotStopInTimeIsReplacedAndCutOffFromTheNextProfile) {
  // The node of profile b will ignore the time limit.
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/b_slow_placeholder"));
  nodes_.next_is_stubborn();
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/b"));
  auto slow = nodes_.node(2);
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/c"));  // waits 50 ms, then goes on
  EXPECT_TRUE(slow->got_shutdown);
  EXPECT_FALSE(slow->handle->stopped());
  auto fresh = nodes_.node(3);
  EXPECT_EQ(state_.active_profile_location(), "/data/profiles/c");

  state_.set_session(session_for("c"));
  EXPECT_FALSE(slow->binding->current());
  EXPECT_FALSE(slow->binding->session()) << "the old node must not see the new profile's keys";
  auto touched = slow->binding->with_runtime([](ProfileRuntime& r) {
    r.call = ActiveCall{"x", "y"};
  });
  ASSERT_TRUE(touched);
  EXPECT_FALSE(*touched);
  EXPECT_FALSE(state_.current_call());
  ASSERT_TRUE(fresh->binding->session());
  EXPECT_EQ(fresh->binding->session()->profile_id, "c");
}

TEST_F(AppStateTest, RestartIsRefusedDuringACallAndOtherwiseReplacesTheNode) {
  ASSERT_TRUE(state_.begin_call({"c1", "chat"}));
  auto refused = state_.restart_p2p_runtime();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::AppErrorKind::AlreadyInCall);
  EXPECT_FALSE(nodes_.node(0)->got_shutdown);
  ASSERT_TRUE(state_.end_call_for_lock());
  EXPECT_FALSE(state_.end_call_for_lock());

  state_.set_session(session_for("a"));
  ASSERT_TRUE(state_.restart_p2p_runtime());
  EXPECT_TRUE(nodes_.node(0)->got_shutdown);
  ASSERT_EQ(nodes_.count(), 2u);
  EXPECT_EQ(nodes_.node(1)->location, "/data/profiles/a");
  EXPECT_TRUE(state_.session()) << "a restart keeps the profile unlocked";
  EXPECT_FALSE(nodes_.node(0)->binding->session());
  EXPECT_TRUE(nodes_.node(1)->binding->session());
}

TEST_F(AppStateTest, LockClearsTheRuntimeButKeepsTheNode) {
  state_.set_session(session_for("a"));
  ASSERT_TRUE(state_.begin_call({"c1", "chat"}));
  state_.set_pending_pairing({"p"});
  state_.lock();
  EXPECT_FALSE(state_.session());
  EXPECT_FALSE(state_.current_call());
  EXPECT_FALSE(state_.pending_pairing());
  EXPECT_EQ(outbox_removed_, 1);
  EXPECT_FALSE(nodes_.node(0)->got_shutdown);
}

TEST_F(AppStateTest, APoisonedRuntimeLockReadsAsLockedAndFailsReplacements) {
  state_.set_session(session_for("a"));
  auto binding = state_.current_binding();
  EXPECT_THROW((void)binding.with_runtime([](ProfileRuntime&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(state_.session());
  state_.set_session(session_for("a"));
  EXPECT_FALSE(state_.session());
  state_.lock();
  EXPECT_EQ(outbox_removed_, 1) << "the outbox worker goes even with a poisoned lock";
  auto restart = state_.restart_p2p_runtime();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().detail(), "runtime lock poisoned");
  auto begin = state_.begin_call({"c", "d"});
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().detail(), "runtime lock poisoned");
  EXPECT_FALSE(binding.session());
}

TEST(SameLocationTest, ComparesComponentByComponent) {
  EXPECT_TRUE(same_location("/a/b", "/a/./b/"));
  EXPECT_TRUE(same_location("/a//b", "/a/b"));
  EXPECT_FALSE(same_location("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_location("/a/b", "a/b"));
  EXPECT_FALSE(same_location("/a/b", "/a/B"));
}

}  // namespace
}  // namespace halvo::app
