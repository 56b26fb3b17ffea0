#include "app/node_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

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
// Waiting for the next command is blocking, so it is done on a helper pool, never on the node's
// two workers. With `ignore_shutdown`, it keeps going until `release` is set.
SwarmTask test_task(std::shared_ptr<Observed> seen, asio::thread_pool& waiter,
                    bool ignore_shutdown = false,
                    std::shared_future<void> release = std::shared_future<void>()) {
  return [seen, &waiter, ignore_shutdown, release](NodeInputs inputs) -> asio::awaitable<void> {
    seen->started.set_value(std::this_thread::get_id());
    for (;;) {
      std::optional<NodeCommand> command = co_await asio::co_spawn(
          waiter,
          [&]() -> asio::awaitable<std::optional<NodeCommand>> {
            co_return inputs.commands.recv();
          },
          asio::use_awaitable);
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
  asio::thread_pool waiter(1);
  auto seen = std::make_shared<Observed>();
  auto started = seen->started.get_future();
  std::shared_ptr<P2pRuntime> node = start_node_runtime("/profile", test_task(seen, waiter));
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
  waiter.join();
}

TEST(NodeRuntimeTest, DroppingEverySenderEndsTheThreadTheSameWay) {
  asio::thread_pool waiter(1);
  auto seen = std::make_shared<Observed>();
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  auto finished = std::make_shared<FinishedFlag>();
  std::thread thread(libp2p_runtime_thread, NodeInputs{"/profile", std::move(receiver)},
                     test_task(seen, waiter), finished);
  seen->started.get_future().wait();
  { auto drop = std::move(sender); }
  thread.join();
  EXPECT_TRUE(finished->is_set());
  EXPECT_TRUE(seen->saw_close);
  EXPECT_FALSE(seen->saw_shutdown);
  waiter.join();
}

TEST(NodeRuntimeTest, ANodeThatDoesNotStopInTimeIsReportedAndFinishesLater) {
  asio::thread_pool waiter(1);
  auto seen = std::make_shared<Observed>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<P2pRuntime> node =
      start_node_runtime("/profile", test_task(seen, waiter, true, released));
  seen->started.get_future().wait();
  EXPECT_FALSE(node->request_shutdown(20ms));
  EXPECT_FALSE(node->finished());
  release.set_value();
  EXPECT_TRUE(node->request_shutdown(5s));
  waiter.join();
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

}  // namespace
}  // namespace halvo::app
