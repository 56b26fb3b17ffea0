/*
 * Tests the state that owns the active profile, its node, the unlocked session and the current
 * call. Fake nodes stand in for the real one: the state starts them through a starter function,
 * stops them with a shutdown command and lends them a binding to its runtime. The tests change the
 * state from the command side and then look through a node's binding, or the reverse, to see what
 * is shared and what is cut off. A manual clock drives call expiry, and a second fixture puts the
 * command port over a state with a real folder on disk.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "api/context.h"
#include "app/app_commands.h"

namespace halvo::app {
namespace {

using namespace std::chrono_literals;

// Nodes of the test's own behind the node core's handle: each runs on a thread that finishes on
// the shutdown command, unless started as stubborn, in which case it finishes only when
// released. (The real node under the state is tested in p2p_node_test.cpp.)
class FakeNodes {
 public:
  // What a test can inspect of one started node. It is shared between the node's thread and the
  // test, so it stays readable after the node has been replaced.
  struct Node {
    std::filesystem::path location;
    std::shared_ptr<p2p::P2pRuntime> handle;
    std::optional<NodeBinding> binding;
    // Atomic because the node's thread sets it while the test's thread reads it.
    std::atomic<bool> got_shutdown{false};
  };

  // Shutdown goes to every node first and the stubborn ones are released next; joining before
  // either step would wait forever on a thread still in recv() or on the release. The result of
  // post is ignored because a node may have finished long ago.
  ~FakeNodes() {
    for (const auto& node : nodes_) {
      (void)node->handle->post(p2p::Shutdown{});
    }
    release_.set_value();
    for (std::thread& t : threads_) {
      t.join();
    }
  }

  // The returned function captures this object, so the FakeNodes must outlive the state that calls
  // it.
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
      // The exchange reads and clears the flag in one step, so next_is_stubborn() applies to a
      // single start.
      bool stubborn = next_stubborn_.exchange(false);
      // The lambda owns the receiving ends of both channels, so they last as long as the node's
      // thread; it is mutable because recv() is called on its own receiver.
      threads_.emplace_back([node, stopped, stubborn, released = released_,
                             receiver = std::move(receiver),
                             unused = std::move(unused_wakes)]() mutable {
        // The loop ends on a shutdown command, and also when recv() comes back with nothing. Other
        // commands are taken off the queue and ignored.
        while (auto command = receiver.recv()) {
          if (std::holds_alternative<p2p::Shutdown>(*command)) {
            node->got_shutdown = true;
            break;
          }
        }
        // The shutdown has been recorded by now, so a stubborn node shows got_shutdown as true
        // while its handle still reports that it has not stopped.
        if (stubborn) {
          released.wait();
        }
        // Set as the thread's last step: this flag is what the handle's stopped() reports.
        stopped->set();
      });
      std::lock_guard lock(mutex_);
      nodes_.push_back(node);
      return node->handle;
    };
  }

  void next_is_stubborn() { next_stubborn_ = true; }
  // Nodes are numbered in the order they were started, from 0. An index not started yet throws
  // from at() instead of reading past the end.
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
  // Must stay below release_, since members are initialised in declaration order and this one
  // takes its future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
};

// The profile name becomes the session's profile_id, which lets a test tell whose session a
// binding shows. The signing key has 32 bytes, the length that counts as a seed.
UnlockedSession session_for(std::string profile) {
  return {profile, "Alice", "pid", "pk", "fp", crypto::SecretBytes(32), crypto::SecretBytes(32)};
}

ActiveCall call_named(std::string call_id, std::string chat_id) {
  ActiveCall call;
  call.call_id = std::move(call_id);
  call.chat_id = std::move(chat_id);
  return call;
}

// The state is declared last because it is built from the other members and must be destroyed
// before them. Its 50 ms limit on waiting for a node to stop keeps the stubborn case short, and
// the callback counts how often the outbox worker is removed.
class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest()
      : state_("/data", "/data/profiles/a",
               AppState::Options{nodes_.starter(), [this] { ++outbox_removed_; }, 50ms, &clock_}) {}

  core::ManualClock clock_;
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

// The location is compared before the lock and call checks. Without that order each of these
// switches would be refused, since the profile is unlocked and in a call. All three spellings
// reduce to the same components: the root, data, profiles and a.
TEST_F(AppStateTest, SwitchingToTheSameFolderChangesNothingEvenWhileUnlockedInACall) {
  state_.set_session(session_for("a"));
  ASSERT_TRUE(state_.begin_call(call_named("c1", "chat")));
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
  // The first row meets both grounds for refusal, and its error shows which check comes first.
  const Row rows[] = {
      {"unlocked is checked before the call", true, true,
       core::AppErrorKind::ProfileSwitchRequiresLock},
      {"unlocked", true, false, core::AppErrorKind::ProfileSwitchRequiresLock},
      {"locked in a call", false, true, core::AppErrorKind::AlreadyInCall},
  };
  for (const Row& row : rows) {
    // Locking clears the session and call left by the previous row, so each row starts from the
    // same state and begin_call finds the cell empty.
    state_.lock();
    if (row.unlocked) {
      state_.set_session(session_for("a"));
    }
    if (row.in_call) {
      ASSERT_TRUE(state_.begin_call(call_named("c", "chat")));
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
  state_.set_pending_pairing({.pairing_id = "p1", .psk_b64 = {}, .expires_at = {}});
  int removed_before = outbox_removed_;
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/b"));
  EXPECT_TRUE(nodes_.node(0)->got_shutdown);
  // The fake node finishes as soon as it reads the shutdown, so the switch sees it stop within the
  // time limit and returns with the old node already down.
  EXPECT_TRUE(nodes_.node(0)->handle->stopped());
  ASSERT_EQ(nodes_.count(), 2u);
  EXPECT_EQ(nodes_.node(1)->location, "/data/profiles/b");
  EXPECT_EQ(state_.p2p_runtime(), nodes_.node(1)->handle);
  EXPECT_EQ(state_.active_profile_location(), "/data/profiles/b");
  EXPECT_FALSE(state_.pending_pairing());
  // Compared as a difference, so the check holds whatever the count was before the switch.
  EXPECT_EQ(outbox_removed_, removed_before + 1);
}

TEST_F(AppStateTest, ANodeThatDoesNotStopInTimeIsReplacedAndCutOffFromTheNextProfile) {
  // The node of profile b will ignore the time limit.
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/b_slow_placeholder"));
  // Must come before the switch, because the flag is read when the node starts. The nodes are then
  // numbered 0 for a, 1 for the placeholder, 2 for the stubborn b and 3 for c.
  nodes_.next_is_stubborn();
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/b"));
  auto slow = nodes_.node(2);
  ASSERT_TRUE(state_.switch_active_profile("/data/profiles/c"));  // waits 50 ms, then goes on
  EXPECT_TRUE(slow->got_shutdown);
  EXPECT_FALSE(slow->handle->stopped());
  auto fresh = nodes_.node(3);
  EXPECT_EQ(state_.active_profile_location(), "/data/profiles/c");

  state_.set_session(session_for("c"));
  // The old node's thread is still alive at this point, so only its binding being out of date
  // keeps it away from profile c.
  EXPECT_FALSE(slow->binding->current());
  EXPECT_FALSE(slow->binding->session()) << "the old node must not see the new profile's keys";
  // Two answers are nested here: the outer result says the runtime lock could be taken, the inner
  // bool says whether the callback ran. A stale binding gives success with false, and
  // current_call() below confirms that nothing was written.
  auto touched = slow->binding->with_runtime([](ProfileRuntime& r) {
    if (auto slot = r.call->lock()) {
      **slot = call_named("x", "y");
    }
  });
  ASSERT_TRUE(touched);
  EXPECT_FALSE(*touched);
  EXPECT_FALSE(slow->binding->call_cell()) << "the old node must not reach the new call cell";
  EXPECT_FALSE(state_.current_call());
  ASSERT_TRUE(fresh->binding->session());
  EXPECT_EQ(fresh->binding->session()->profile_id, "c");
}

TEST_F(AppStateTest, RestartIsRefusedDuringACallAndOtherwiseReplacesTheNode) {
  ASSERT_TRUE(state_.begin_call(call_named("c1", "chat")));
  auto refused = state_.restart_p2p_runtime();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::AppErrorKind::AlreadyInCall);
  EXPECT_FALSE(nodes_.node(0)->got_shutdown);
  // Ending the call is what makes the restart possible. The second attempt gets nothing, because
  // the first one already emptied the cell.
  ASSERT_TRUE(state_.end_call_for_lock());
  EXPECT_FALSE(state_.end_call_for_lock());

  state_.set_session(session_for("a"));
  ASSERT_TRUE(state_.restart_p2p_runtime());
  EXPECT_TRUE(nodes_.node(0)->got_shutdown);
  ASSERT_EQ(nodes_.count(), 2u);
  EXPECT_EQ(nodes_.node(1)->location, "/data/profiles/a");
  EXPECT_TRUE(state_.session()) << "a restart keeps the profile unlocked";
  // A binding belongs to one node and not to a profile: the old node loses the session although
  // the profile is the same and still unlocked.
  EXPECT_FALSE(nodes_.node(0)->binding->session());
  EXPECT_TRUE(nodes_.node(1)->binding->session());
}

TEST_F(AppStateTest, LockClearsTheRuntimeButKeepsTheNode) {
  state_.set_session(session_for("a"));
  ASSERT_TRUE(state_.begin_call(call_named("c1", "chat")));
  state_.set_pending_pairing({.pairing_id = "p", .psk_b64 = {}, .expires_at = {}});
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
  // An exception that leaves the callback while the runtime lock is held poisons the lock for
  // good. It still reaches the caller, and every step below meets the poisoned lock.
  EXPECT_THROW((void)binding.with_runtime([](ProfileRuntime&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(state_.session());
  // Setting a session cannot undo the poisoning: it has no effect, and the state goes on reading
  // as locked.
  state_.set_session(session_for("a"));
  EXPECT_FALSE(state_.session());
  state_.lock();
  EXPECT_EQ(outbox_removed_, 1) << "the outbox worker goes even with a poisoned lock";
  // Reads fall back to locked, but operations that return a result report the poisoned lock as an
  // error, so the caller learns that nothing was done.
  auto restart = state_.restart_p2p_runtime();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().detail(), "runtime lock poisoned");
  auto begin = state_.begin_call(call_named("c", "d"));
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().detail(), "runtime lock poisoned");
  EXPECT_FALSE(binding.session());
}

// The node is lent the very cell the wrappers change: a call the node rings with is the one the
// commands answer, and a call a command starts is the one the node's signals end.
TEST_F(AppStateTest, TheNodeSharesTheCurrentCallCellWithTheCallWrappers) {
  auto cell = nodes_.node(0)->binding->call_cell();
  ASSERT_TRUE(cell);
  {
    // The guard lives just for this block, because current_call() below needs the same cell. Of
    // the two dereferences, the first opens the lock result and the second reaches the optional
    // call.
    auto slot = cell->lock();
    ASSERT_TRUE(slot);
    auto ringing = p2p::start_inbound_ringing_call(**slot, clock_, "c1", "chat", "peer-key",
                                                   "peer-device", "offer-sdp");
    ASSERT_TRUE(ringing);
  }
  auto current = state_.current_call();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->state, "ringing");
  clock_.advance(5s);
  auto answered = state_.answer_call("c1");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->state, "connected");
  {
    // Taken afresh from the cell fetched at the start: the answer changed the call in place, so
    // the node needs no new cell to see it.
    auto slot = cell->lock();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(**slot);
    EXPECT_EQ((**slot)->state, "connected") << "the node sees the answer";
  }
  auto ended = state_.hangup_call("c1");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, p2p::CallEndReason::HangupLocal);
  EXPECT_FALSE(state_.current_call());

  // Now the other direction: the call is started and re-pinned through the state, then read
  // through the node's cell, which is still the same one after the hangup.
  ASSERT_TRUE(state_.begin_outbound_call("c2", "chat", "peer-key", "device-1"));
  auto repinned = state_.record_call_offer("c2", "device-2");
  ASSERT_TRUE(repinned);
  EXPECT_EQ(repinned->peer_device_peer_id, "device-2");
  // This guard lives to the end of the test, so the remaining checks read the cell directly
  // instead of going through the wrappers.
  auto slot = cell->lock();
  ASSERT_TRUE(slot);
  ASSERT_TRUE(**slot);
  EXPECT_EQ((**slot)->direction, "outbound");
  EXPECT_EQ((**slot)->peer_device_peer_id, "device-2");
}

TEST_F(AppStateTest, CallWrappersRefuseWrongIdsAndStatesAndLeaveTheCallAlone) {
  ASSERT_TRUE(state_.begin_outbound_call("out", "chat", "pk", "dev"));
  struct Row {
    std::string name;
    std::function<core::Result<void>()> run;
    core::AppErrorKind error;
  };
  // The wrappers return results of different types. Reducing each to its error or plain success
  // lets them all share one table.
  auto as_void = [](auto result) -> core::Result<void> {
    if (!result) {
      return core::fail(result.error());
    }
    return {};
  };
  // All rows run against the one outbound call "out" pinned to "dev". Each is refused without
  // changing it, so no reset is needed between rows. Ids are matched exactly: "OUT" does not find
  // "out".
  const Row rows[] = {
      {"a second call", [&] { return as_void(state_.begin_outbound_call("x", "c", "k", "d")); },
       core::AppErrorKind::AlreadyInCall},
      {"answering an outbound call", [&] { return as_void(state_.answer_call("out")); },
       core::AppErrorKind::IllegalState},
      {"rejecting an outbound call", [&] { return as_void(state_.reject_call("out")); },
       core::AppErrorKind::IllegalState},
      {"hanging up another id", [&] { return as_void(state_.hangup_call("other")); },
       core::AppErrorKind::CallNotFound},
      {"ending an id that differs in case",
       [&] { return as_void(state_.end_call("OUT", p2p::CallEndReason::NetworkDrop)); },
       core::AppErrorKind::CallNotFound},
      {"re-pinning another id", [&] { return as_void(state_.record_call_offer("x", "d2")); },
       core::AppErrorKind::CallNotFound},
  };
  for (const Row& row : rows) {
    auto result = row.run();
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().kind(), row.error) << row.name;
    auto current = state_.current_call();
    ASSERT_TRUE(current) << row.name;
    EXPECT_EQ(current->call_id, "out") << row.name;
    EXPECT_EQ(current->peer_device_peer_id, "dev") << row.name;
  }
}

TEST_F(AppStateTest, AStaleCallExpiresAfterNinetySecondsAndALockFinishesTheCallAsLockLocal) {
  ASSERT_TRUE(state_.begin_outbound_call("c1", "chat", "pk", "dev"));
  // The limit is tested from both sides: at 89 seconds the call stays, and one second later, at
  // exactly 90, it expires.
  clock_.advance(89s);
  EXPECT_FALSE(state_.expire_stale_call(clock_.wall_now()));
  clock_.advance(1s);
  auto expired = state_.expire_stale_call(clock_.wall_now());
  ASSERT_TRUE(expired);
  // The call was never answered, which is why its expiry counts as no answer.
  EXPECT_EQ(expired->reason, p2p::CallEndReason::NoAnswer);
  EXPECT_FALSE(state_.current_call());

  ASSERT_TRUE(state_.begin_outbound_call("c2", "chat", "pk", "dev"));
  // The finished call is handed back with its reason, so the caller still knows which call ended
  // although the cell is already empty.
  auto locked = state_.end_call_for_lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->call.call_id, "c2");
  EXPECT_EQ(locked->reason, p2p::CallEndReason::LockLocal);
  EXPECT_FALSE(state_.end_call_for_lock());
}

// The commands' port over a state of a real profile folder: what the node and the commands share
// and what a lock leaves on disk.
class AppPortOverStateTest : public ::testing::Test {
 protected:
  AppPortOverStateTest() {
    // Creates the whole chain of parent folders too, before the state is opened on the profile.
    std::filesystem::create_directories(profile_ / "attachment-upload-temp");
    state_ = std::make_shared<AppState>(base_, profile_,
                                        AppState::Options{nodes_.starter(), [] {}, 50ms, &clock_});
    AppCommandContext context;
    context.state = state_;
    port_ = app_commands(std::move(context));
  }
  // The port holds a reference to the state, so both are reset to destroy the state before its
  // folder is removed, while the fake nodes still exist. The error code keeps a failed removal
  // from throwing out of the destructor.
  ~AppPortOverStateTest() override {
    port_.reset();
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // The process id keeps test processes that run at the same time out of each other's folders.
  // This member must precede profile_, which is built from it.
  const std::filesystem::path base_ =
      std::filesystem::temp_directory_path() / ("halvo-port-state-" + std::to_string(::getpid()));
  const std::filesystem::path profile_ = base_ / "profiles" / "a";
  core::ManualClock clock_;
  FakeNodes nodes_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<api::AppPort> port_;
};

// An upload the lock cut off cannot be appended to any more: its plain bytes go with the lock.
TEST_F(AppPortOverStateTest, ALockRemovesTheUploadsItCutOff) {
  const std::filesystem::path upload = profile_ / "attachment-upload-temp" / "u1";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the lock.
  std::ofstream(upload) << "plain bytes of a file being sent";
  state_->set_session(session_for("a"));
  port_->lock();
  EXPECT_FALSE(port_->session().has_value());
  EXPECT_FALSE(std::filesystem::exists(upload));
}

// The status reads the session's name without its keys: it tells locked and unlocked as the
// session itself does, also for a session whose signing key is no seed (which counts as none).
TEST_F(AppPortOverStateTest, TheSessionNameTellsWhatTheSessionTells) {
  struct Row {
    const char* name;
    std::optional<std::size_t> seed_size;  // none: locked
    bool unlocked;
  };
  // The 64-byte row does store a session, yet every reader must report it as locked, exactly like
  // the first row, which stores none.
  for (const Row row : {Row{"locked", std::nullopt, false}, Row{"a seed", 32, true},
                        Row{"a key that is no seed", 64, false}}) {
    SCOPED_TRACE(row.name);
    port_->lock();
    if (row.seed_size) {
      UnlockedSession session = session_for("a");
      session.signing_key = crypto::SecretBytes(*row.seed_size);
      state_->set_session(std::move(session));
    }
    EXPECT_EQ(port_->session().has_value(), row.unlocked);
    // Three ways of asking must agree in each row: the full session, the plain flag and the
    // display name.
    EXPECT_EQ(port_->unlocked(), row.unlocked);  // the kept answers' key reads this
    const auto name = port_->session_display_name();
    EXPECT_EQ(name.has_value(), row.unlocked);
    if (row.unlocked) {
      EXPECT_EQ(*name, "Alice");
      EXPECT_EQ(*name, port_->session()->display_name);
    }
  }
}

// The folders as text are the folders' paths, also after a switch to another profile.
TEST_F(AppPortOverStateTest, TheFoldersAsTextFollowTheActiveProfile) {
  EXPECT_EQ(port_->base_data_folder(), base_.native());
  EXPECT_EQ(port_->active_profile_folder(), profile_.native());
  const std::filesystem::path other = base_ / "profiles" / "b";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(port_->switch_active_profile(other).has_value());
  EXPECT_EQ(port_->active_profile_folder(), other.native());
  EXPECT_EQ(port_->active_profile_folder(), port_->active_profile_location().native());
}

// The notification quiet-until time the commands raise at an unlock or a resume is the one the
// node reads, also for the node a profile switch starts.
TEST_F(AppPortOverStateTest, TheCommandsAndEveryNodeShareOneQuietUntilTime) {
  boost::asio::thread_pool pool(1);
  api::CommandContext commands(*port_, pool);
  commands.raise_warmup_deadline(12345);
  // Checked before the dereference, and also so that the comparison of the two nodes below cannot
  // pass on two null pointers.
  ASSERT_TRUE(nodes_.node(0)->binding->shared().quiet);
  EXPECT_EQ(nodes_.node(0)->binding->shared().quiet->until_ms(), 12345U);
  std::filesystem::create_directories(base_ / "profiles" / "b");
  ASSERT_TRUE(state_->switch_active_profile(base_ / "profiles" / "b"));
  ASSERT_EQ(nodes_.count(), 2U);
  // Compares the pointers and not the times: both nodes hold the same object, so a time raised
  // later reaches whichever node is running.
  EXPECT_EQ(nodes_.node(1)->binding->shared().quiet, nodes_.node(0)->binding->shared().quiet);
  pool.join();
}

// A password change on the commands' side and the store steps of every node wait on one gate.
TEST_F(AppPortOverStateTest, TheCommandsAndEveryNodeShareOneKeyGate) {
  const std::shared_ptr<storage::KeyGate> gate = port_->key_gate();
  // Without this check, a port and nodes that all had no gate would compare as equal.
  ASSERT_TRUE(gate);
  EXPECT_EQ(nodes_.node(0)->binding->shared().key_gate, gate);
  std::filesystem::create_directories(base_ / "profiles" / "b");
  ASSERT_TRUE(state_->switch_active_profile(base_ / "profiles" / "b"));
  ASSERT_EQ(nodes_.count(), 2U);
  EXPECT_EQ(nodes_.node(1)->binding->shared().key_gate, gate);
}

// Repeated slashes, "." and a trailing slash make no difference, while an extra component, a
// missing root or a different letter case does.
TEST(SameLocationTest, ComparesComponentByComponent) {
  EXPECT_TRUE(same_location("/a/b", "/a/./b/"));
  EXPECT_TRUE(same_location("/a//b", "/a/b"));
  EXPECT_FALSE(same_location("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_location("/a/b", "a/b"));
  EXPECT_FALSE(same_location("/a/b", "/a/B"));
}

}  // namespace
}  // namespace halvo::app
