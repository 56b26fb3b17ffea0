#include "app/node_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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
// It polls the channel on a timer of the node's own runtime, so that nothing outside the node's
// io_context holds work on it when the runtime is torn down. With `ignore_shutdown`, it keeps
// going until `release` is set.
SwarmTask test_task(std::shared_ptr<Observed> seen, bool ignore_shutdown = false,
                    std::shared_future<void> release = std::shared_future<void>()) {
  return [seen, ignore_shutdown, release](NodeInputs inputs) -> asio::awaitable<void> {
    seen->started.set_value(std::this_thread::get_id());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      auto command = inputs.commands.recv_for(0ms);
      if (!command) {
        if (command.error() == core::ChannelError::Closed) {
          seen->saw_close = true;
          co_return;
        }
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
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

}  // namespace
}  // namespace halvo::app
