#include "app/node_runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/captured_console.h"

namespace halvo::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the test's swarm task saw.
struct Observed {
  std::promise<std::thread::id> started;
  std::atomic<int> commands{0};
  std::atomic<bool> saw_shutdown{false};
  std::atomic<bool> saw_close{false};
};

// A swarm task of the test's own: runs commands until a shutdown or until the channel closes.
// It awaits the channel on the node's own runtime, so no worker blocks while it waits. With
// `ignore_shutdown`, it keeps going until `release` is set.
SwarmTask test_task(std::shared_ptr<Observed> seen, bool ignore_shutdown = false,
                    std::shared_future<void> release = std::shared_future<void>()) {
  return [seen, ignore_shutdown, release](NodeInputs inputs) -> asio::awaitable<void> {
    seen->started.set_value(std::this_thread::get_id());
    for (;;) {
      std::optional<NodeCommand> command = co_await inputs.commands.async_recv();
      if (!command) {
        seen->saw_close = true;
        co_return;
      }
      if (std::holds_alternative<ShutdownNode>(*command)) {
        seen->saw_shutdown = true;
        if (ignore_shutdown) {
          release.wait();
        }
        co_return;
      }
      std::get<std::function<void()>> (*command)();
      ++seen->commands;
    }
  };
}

TEST(NodeRuntimeTest, ShutdownEndsTheThreadAfterTheTaskRanOnAWorker) {
  auto seen = std::make_shared<Observed>();
  auto started = seen->started.get_future();
  std::shared_ptr<P2pRuntime> node = start_node_runtime("/profile", test_task(seen));
  EXPECT_NE(started.get(), std::this_thread::get_id());

  std::promise<void> ran;
  ASSERT_TRUE(node->send(std::function<void()>([&ran] { ran.set_value(); })));
  ran.get_future().get();

  EXPECT_TRUE(node->request_shutdown(5s));
  EXPECT_TRUE(node->finished());
  EXPECT_TRUE(seen->saw_shutdown);
  EXPECT_EQ(seen->commands, 1);
  // The receiver went with the task: the node takes no more commands, and asking again is
  // answered at once.
  EXPECT_FALSE(node->send(ShutdownNode{}));
  EXPECT_TRUE(node->request_shutdown(0ms));
}

TEST(NodeRuntimeTest, DroppingEverySenderEndsTheThreadTheSameWay) {
  auto seen = std::make_shared<Observed>();
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  auto finished = std::make_shared<FinishedFlag>();
  std::thread thread(libp2p_runtime_thread, NodeInputs{"/profile", std::move(receiver)},
                     test_task(seen), finished);
  seen->started.get_future().wait();
  { auto drop = std::move(sender); }
  thread.join();
  EXPECT_TRUE(finished->is_set());
  EXPECT_TRUE(seen->saw_close);
  EXPECT_FALSE(seen->saw_shutdown);
}

TEST(NodeRuntimeTest, ANodeThatDoesNotStopInTimeIsReportedAndFinishesLater) {
  auto seen = std::make_shared<Observed>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<P2pRuntime> node =
      start_node_runtime("/profile", test_task(seen, true, released));
  seen->started.get_future().wait();
  EXPECT_FALSE(node->request_shutdown(20ms));
  EXPECT_FALSE(node->finished());
  release.set_value();
  EXPECT_TRUE(node->request_shutdown(5s));
}

}  // namespace
}  // namespace halvo::app

namespace halvo::app {
namespace {

TEST(WaitingSwarmTaskTest, RunsCommandsAndStopsOnShutdown) {
  std::shared_ptr<P2pRuntime> node = start_node_runtime("/profile", waiting_swarm_task());
  std::promise<void> ran;
  ASSERT_TRUE(node->send(std::function<void()>([&ran] { ran.set_value(); })));
  ran.get_future().get();
  EXPECT_TRUE(node->request_shutdown(std::chrono::seconds(5)));
}

TEST(WaitingSwarmTaskTest, DroppingEverySenderEndsIt) {
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  auto finished = std::make_shared<FinishedFlag>();
  std::thread thread(libp2p_runtime_thread, NodeInputs{"/profile", std::move(receiver)},
                     waiting_swarm_task(), finished);
  std::promise<void> ran;
  ASSERT_TRUE(sender.send(std::function<void()>([&ran] { ran.set_value(); })));
  ran.get_future().get();
  { auto drop = std::move(sender); }
  thread.join();
  EXPECT_TRUE(finished->is_set());
}

class NodeRuntimeLogTest : public core::CapturedConsole {
 protected:
  void SetUp() override {
    core::LogSettings settings;
    settings.console_colour = false;
    install(settings);
  }
};

TEST_F(NodeRuntimeLogTest, ATaskThatThrowsIsLoggedAndTheThreadStillFinishes) {
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  auto finished = std::make_shared<FinishedFlag>();
  SwarmTask throwing = [](NodeInputs) -> asio::awaitable<void> {
    throw std::runtime_error("swarm lost its listener");
    co_return;
  };
  libp2p_runtime_thread(NodeInputs{"/profile", std::move(receiver)}, throwing, finished);
  EXPECT_TRUE(finished->is_set());
  EXPECT_TRUE(sender.is_closed());  // the receiver went with the task
  const std::string text = console_text();
  std::size_t failed =
      text.find(R"(coroutine failed root="swarm task" err="swarm lost its listener")");
  std::size_t ended = text.find("swarm task ended with an exception");
  std::size_t exited = text.find("libp2p runtime thread exited");
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(ended, std::string::npos) << text;
  ASSERT_NE(exited, std::string::npos) << text;
  EXPECT_LT(failed, ended) << text;
  EXPECT_LT(ended, exited) << text;
}

}  // namespace
}  // namespace halvo::app
