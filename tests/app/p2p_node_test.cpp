// The application state over the real node core (p2p::start_node_runtime): the node starts with
// the state, keeps its peer id across a restart, runs its commands on its own threads, stops
// within its limit on restart, on a profile switch and at exit, and a node that missed its limit
// is cut off from the next profile's runtime. Its UI events reach the shell's page while a shell
// is attached and are dropped before and after.
//
// The node's command handler is replaced through its steps table (p2p::NodeSteps) so that the
// tests can see what the node sees; everything else is the node core as the program runs it.

// GCC 12 reports coroutine frames started from inside std::function targets as a new/delete
// mismatch (the frame's own operator new and delete are used; a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/views/profile_views.h"
#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/program.h"
#include "app/run_teardown.h"
#include "app/ui_events.h"
#include "core/captured_console.h"
#include "shell/shell.h"

namespace halvo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UnlockedSession session_for(std::string profile) {
  return {profile, "Alice", "pid", "pk", "fp", crypto::SecretBytes(32), crypto::SecretBytes(32)};
}

// A temporary data folder with two profile folders, a and b.
class TempProfiles {
 public:
  TempProfiles()
      : base_(fs::temp_directory_path() /
              ("halvo-app-node-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(base_ / "a");
    fs::create_directories(base_ / "b");
  }
  ~TempProfiles() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  [[nodiscard]] const fs::path& base() const { return base_; }

 private:
  fs::path base_;
};

class P2pNode : public ::testing::Test {
 protected:
  fs::path base() const { return profiles_.base(); }
  TempProfiles profiles_;
};

TEST_F(P2pNode, StartsWithTheStateSurvivesRestartAndSwitchesProfiles) {
  AppState state(base(), base() / "a",
                 AppState::Options{p2p_node_starter({}), {}, std::chrono::seconds(5)});
  auto first = state.p2p_runtime();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->local_peer_id());
  const std::optional<p2p::PeerId> a_id = first->local_peer_id();
  EXPECT_EQ(first->location(), base() / "a");
  EXPECT_TRUE(fs::exists(base() / "a" / "libp2p_identity.key"));

  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(state.restart_p2p_runtime());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(first->stopped());
  auto restarted = state.p2p_runtime();
  ASSERT_NE(restarted, first);
  EXPECT_EQ(restarted->local_peer_id(), a_id);

  before = std::chrono::steady_clock::now();
  ASSERT_TRUE(state.switch_active_profile(base() / "b"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(restarted->stopped());
  auto other = state.p2p_runtime();
  EXPECT_FALSE(other->stopped());
  EXPECT_EQ(other->location(), base() / "b");
  ASSERT_TRUE(other->local_peer_id());
  EXPECT_NE(other->local_peer_id(), a_id);
  EXPECT_TRUE(other->stop(std::chrono::seconds(5)));
}

// A key file that cannot be read keeps the node down; the commands' view of it, and so the
// application status, says so instead of "running".
TEST_F(P2pNode, ANodeWhoseKeyCannotBeReadIsNotRunning) {
  std::ofstream(base() / "a" / "libp2p_identity.key", std::ios::binary) << "not a key";
  AppState state(base(), base() / "a",
                 AppState::Options{p2p_node_starter({}), {}, std::chrono::seconds(5)});
  auto runtime = state.p2p_runtime();
  ASSERT_TRUE(runtime);
  const api::NodeView view = node_view_of(*runtime);
  EXPECT_FALSE(view.running);
  std::string status;
  codec::JsonWriter writer(status);
  api::AppStatusView app;
  app.node = view;
  api::write_app_status_view(writer, app);
  EXPECT_NE(status.find(R"("p2p_node_status":"stopped")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("transport_protocols":[])"), std::string::npos) << status;
}

// What the node's command handler saw, one entry per RefreshPresence command.
struct Seen {
  struct Command {
    std::thread::id thread;
    bool unlocked = false;
  };

  void add(Command command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(command);
    }
    changed.notify_all();
  }
  // The `n`th command (from 0), waiting up to 10 s for it.
  std::optional<Command> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return commands.size() > n; }))
      return std::nullopt;
    return commands[n];
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return commands.size();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Command> commands;
};

// A handler for RefreshPresence that records what the node sees of the profile runtime. While
// `hold` is set, the next command waits (off the strand, on the node's blocking pool) until
// `release` is ready before it records, so the node reaches a later Shutdown only then.
struct ObservingSteps {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::promise<void>> holding = std::make_shared<std::promise<void>>();
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  bool released = false;

  ~ObservingSteps() { let_go(); }
  void let_go() {
    if (!released) {
      released = true;
      release_promise.set_value();
    }
  }

  p2p::NodeSteps steps() {
    p2p::NodeSteps steps = p2p::NodeSteps::defaults();
    steps.dispatch_node_command =
        [seen_by = seen, hold_next = hold, started_holding = holding, released_at = release](
            p2p::NodeContext& ctx, p2p::NodeCommand command) -> p2p::Task<void> {
      if (!std::holds_alternative<p2p::RefreshPresence>(command))
        co_return;
      if (hold_next->exchange(false)) {
        started_holding->set_value();
        // A named local, not a temporary in the awaited expression: GCC 12 destroys such a
        // temporary twice, and this one holds a count of the shared future.
        auto wait_for_release = [released_at] {
          released_at.wait();
          return 0;
        };
        co_await p2p::on_blocking_pool(ctx, std::move(wait_for_release));
      }
      auto unlocked = ctx.profile->unlocked();
      seen_by->add({std::this_thread::get_id(), unlocked && *unlocked});
    };
    return steps;
  }
};

std::string own_peer(const p2p::P2pRuntime& node) {
  return node.local_peer_id()->to_string();
}

TEST_F(P2pNode, CommandsRunOnTheNodesThreadsAndStopEndsItForGood) {
  ObservingSteps observe;
  AppState state(base(), base() / "a",
                 AppState::Options{p2p_node_starter({}, observe.steps()), {}, 5s});
  auto node = state.p2p_runtime();
  ASSERT_TRUE(node->local_peer_id());
  ASSERT_TRUE(node->refresh_presence(own_peer(*node)));
  auto first = observe.seen->wait_for(0);
  ASSERT_TRUE(first);
  EXPECT_NE(first->thread, std::this_thread::get_id());
  EXPECT_FALSE(first->unlocked);

  state.set_session(session_for("a"));
  ASSERT_TRUE(node->refresh_presence(own_peer(*node)));
  auto second = observe.seen->wait_for(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->unlocked) << "the node reads the session through its binding";

  EXPECT_TRUE(node->stop(5s));
  EXPECT_TRUE(node->stopped());
  // The receiver went with the node: it takes no more commands, and stopping again is answered
  // at once.
  EXPECT_FALSE(node->post(p2p::Shutdown{}));
  EXPECT_FALSE(node->refresh_presence(own_peer(*node)));
  EXPECT_TRUE(node->stop(0ms));
  EXPECT_EQ(observe.seen->count(), 2u);
}

// A node that misses its stop limit on a profile switch is replaced anyway; from then on it reads
// the runtime as a locked profile, whatever the next profile does, and it still ends once it
// reaches the shutdown command.
TEST_F(P2pNode, ANodeThatDoesNotStopInTimeIsReplacedAndCannotSeeTheNextProfile) {
  ObservingSteps observe;
  AppState state(base(), base() / "a",
                 AppState::Options{p2p_node_starter({}, observe.steps()), {}, 200ms});
  auto slow = state.p2p_runtime();
  ASSERT_TRUE(slow->local_peer_id());
  state.set_session(session_for("a"));
  ASSERT_TRUE(slow->refresh_presence(own_peer(*slow)));
  auto slow_first = observe.seen->wait_for(0);
  ASSERT_TRUE(slow_first);
  EXPECT_TRUE(slow_first->unlocked);

  // The next command keeps the node busy past the switch's limit.
  *observe.hold = true;
  ASSERT_TRUE(slow->refresh_presence(own_peer(*slow)));
  observe.holding->get_future().wait();
  state.lock();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(state.switch_active_profile(base() / "b"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_FALSE(slow->stopped());

  auto fresh = state.p2p_runtime();
  ASSERT_NE(fresh, slow);
  ASSERT_TRUE(fresh->local_peer_id());
  EXPECT_EQ(fresh->location(), base() / "b");
  ASSERT_TRUE(fresh->refresh_presence(own_peer(*fresh)));
  auto fresh_first = observe.seen->wait_for(1);
  ASSERT_TRUE(fresh_first);
  EXPECT_FALSE(fresh_first->unlocked) << "the switch leaves the next profile locked";

  state.set_session(session_for("b"));
  ASSERT_TRUE(fresh->refresh_presence(own_peer(*fresh)));
  auto fresh_second = observe.seen->wait_for(2);
  ASSERT_TRUE(fresh_second);
  EXPECT_TRUE(fresh_second->unlocked);

  // The old node goes on: it must not see profile b's session.
  observe.let_go();
  auto slow_late = observe.seen->wait_for(3);
  ASSERT_TRUE(slow_late);
  EXPECT_FALSE(slow_late->unlocked) << "the old node must not see the next profile's session";
  EXPECT_TRUE(slow->stop(5s)) << "the old node ends once it reaches the queued shutdown";
  EXPECT_TRUE(state.session()) << "the old node's end leaves the runtime alone";
  EXPECT_FALSE(fresh->stopped());
  EXPECT_TRUE(fresh->stop(5s));
}

class P2pNodeLog : public core::CapturedConsole {
 protected:
  void SetUp() override {
    core::LogSettings settings;
    settings.console_colour = false;
    install(settings);
  }
  TempProfiles profiles_;
};

TEST_F(P2pNodeLog, AHandlerThatThrowsIsLoggedAndTheNodeStillEnds) {
  p2p::NodeSteps steps = p2p::NodeSteps::defaults();
  steps.dispatch_node_command = [](p2p::NodeContext&, p2p::NodeCommand) -> p2p::Task<void> {
    throw std::runtime_error("swarm lost its listener");
    co_return;
  };
  AppState state(profiles_.base(), profiles_.base() / "a",
                 AppState::Options{p2p_node_starter({}, std::move(steps)), {}, 5s});
  auto node = state.p2p_runtime();
  ASSERT_TRUE(node->local_peer_id());
  ASSERT_TRUE(node->refresh_presence(own_peer(*node)));
  EXPECT_TRUE(node->stop(5s));
  EXPECT_FALSE(node->post(p2p::Shutdown{}));  // the receiver went with the node
  // Both lines are written before the node reports its end.
  const std::string text = console_text();
  const std::size_t failed =
      text.find(R"(coroutine failed root="swarm task" err="swarm lost its listener")");
  const std::size_t exited = text.find("libp2p runtime thread exited");
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(exited, std::string::npos) << text;
  EXPECT_LT(failed, exited) << text;
}

// ---- UI events ----

// The page's event list as the shell gets it; shared so that it outlives the shell.
struct PageEvents {
  struct Event {
    std::string name;
    std::string payload_json;
    bool operator==(const Event&) const = default;
  };

  void add(Event event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
  std::vector<Event> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
};

// A shell that records what is emitted to its page and does nothing else.
class RecordingShell final : public shell::Shell {
 public:
  explicit RecordingShell(std::shared_ptr<PageEvents> page) : page_(std::move(page)) {}
  int run() override { return 0; }
  void exit(int) override {}
  void emit(std::string_view event, std::string payload_json) override {
    page_->add({std::string(event), std::move(payload_json)});
  }
  void show_window() override {}
  void hide_window() override {}
  core::Result<void> write_clipboard_text(const std::string&) override { return {}; }
  void read_clipboard_text(shell::Responder) override {}
  void choose_file(bool, std::string, std::string, shell::Responder) override {}

 private:
  std::shared_ptr<PageEvents> page_;
};

// A handler that raises one event per RefreshPresence: "chat-transport-changed" with
// {"peerId": <peer id>} as its JSON payload. `raised` counts the sink calls that have returned.
struct RaisingSteps {
  std::shared_ptr<Seen> raised = std::make_shared<Seen>();

  p2p::NodeSteps steps() {
    p2p::NodeSteps steps = p2p::NodeSteps::defaults();
    steps.dispatch_node_command = [returned = raised](p2p::NodeContext& ctx,
                                                      p2p::NodeCommand command) -> p2p::Task<void> {
      auto* refresh = std::get_if<p2p::RefreshPresence>(&command);
      if (refresh == nullptr)
        co_return;
      ctx.ui_events("chat-transport-changed", "{\"peerId\":\"" + refresh->peer.to_string() + "\"}");
      returned->add({std::this_thread::get_id(), false});
    };
    return steps;
  }
};

TEST_F(P2pNode, NodeEventsReachThePageOnlyWhileAShellIsAttached) {
  UiEventRelay relay;
  RaisingSteps raising;
  AppState state(base(), base() / "a",
                 AppState::Options{p2p_node_starter(relay.sink(), raising.steps()), {}, 5s});
  auto node = state.p2p_runtime();
  ASSERT_TRUE(node->local_peer_id());
  const std::string peer = own_peer(*node);
  auto page = std::make_shared<PageEvents>();

  // The node runs before the shell exists: its event is dropped.
  ASSERT_TRUE(node->refresh_presence(peer));
  ASSERT_TRUE(raising.raised->wait_for(0));

  auto shell = std::make_unique<RecordingShell>(page);
  relay.attach(*shell);
  ASSERT_TRUE(node->refresh_presence(peer));
  ASSERT_TRUE(page->wait_for_count(1));
  EXPECT_EQ(page->snapshot(), (std::vector<PageEvents::Event>{
                                  {"chat-transport-changed", "{\"peerId\":\"" + peer + "\"}"}}));

  // The shell goes (as at tear-down); the node's next event is dropped, the node goes on
  // serving commands and still stops within its limit.
  relay.detach();
  shell.reset();
  ASSERT_TRUE(node->refresh_presence(peer));
  ASSERT_TRUE(raising.raised->wait_for(2));
  ASSERT_TRUE(node->refresh_presence(peer));
  ASSERT_TRUE(raising.raised->wait_for(3));
  EXPECT_EQ(page->snapshot().size(), 1u);
  EXPECT_TRUE(node->stop(5s));
}

TEST_F(P2pNode, TearDownDetachesTheShellBeforeItGoesAndStopsTheNode) {
  RaisingSteps raising;
  auto page = std::make_shared<PageEvents>();
  Program program;
  program.base_dir = base();
  program.location = base() / "a";
  program.state = std::make_shared<AppState>(
      program.base_dir, program.location,
      AppState::Options{p2p_node_starter(program.ui_events.sink(), raising.steps()), {}, 5s});
  program.shell = std::make_unique<RecordingShell>(page);
  program.ui_events.attach(*program.shell);
  auto node = program.state->p2p_runtime();
  ASSERT_TRUE(node->local_peer_id());
  ASSERT_TRUE(node->refresh_presence(own_peer(*node)));
  ASSERT_TRUE(page->wait_for_count(1));

  p2p::UiEventSink late = program.ui_events.sink();  // what a node that outlives the exit holds
  EXPECT_EQ(tear_down(program, 0), 0);
  EXPECT_FALSE(program.shell);
  EXPECT_TRUE(node->stopped());
  late("chat-transport-changed",
       "{\"peerId\":\"late\"}");  // the shell is gone: dropped, nothing touched
  EXPECT_EQ(page->snapshot().size(), 1u);
}

}  // namespace
}  // namespace halvo::app
