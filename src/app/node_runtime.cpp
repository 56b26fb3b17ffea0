#include "app/node_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <vector>

#include "core/log.h"

namespace halvo::app {

namespace {
const core::Logger kLog{"halvo::app::node_runtime"};
}

void FinishedFlag::set() {
  {
    std::lock_guard lock(mutex_);
    value_.store(true);
  }
  changed_.notify_all();
}

bool FinishedFlag::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return value_.load(); });
}

bool P2pRuntime::request_shutdown(std::chrono::milliseconds limit) const {
  if (!commands_.is_closed()) {
    commands_.send(ShutdownNode{});
  }
  return finished_->wait_for(limit);
}

void libp2p_runtime_thread(NodeInputs inputs, SwarmTask task,
                           std::shared_ptr<FinishedFlag> finished) {
  std::unique_ptr<boost::asio::io_context> runtime;
  std::vector<std::thread> workers;
  try {
    runtime = std::make_unique<boost::asio::io_context>(kNodeWorkerThreads);
  } catch (...) {
    log_error(kLog, "node async runtime failed to start");
    finished->set();
    return;  // inputs go out of scope here: the command channel closes
  }
  auto work = boost::asio::make_work_guard(*runtime);
  std::promise<void> done;
  std::future<void> task_finished = done.get_future();
  boost::asio::co_spawn(*runtime, task(std::move(inputs)),
                        [&done](const std::exception_ptr& error) {
                          if (error) {
                            log_error(kLog, "swarm task ended with an exception");
                          }
                          done.set_value();
                        });
  try {
    for (int i = 0; i < kNodeWorkerThreads; ++i) {
      workers.emplace_back([&runtime] { runtime->run(); });
    }
  } catch (...) {
    log_error(kLog, "node async runtime failed to start");
    runtime->stop();
    for (std::thread& worker : workers) {
      worker.join();
    }
    runtime.reset();
    finished->set();
    return;
  }
  task_finished.wait();
  work.reset();
  runtime->stop();
  for (std::thread& worker : workers) {
    worker.join();
  }
  runtime.reset();  // drops every task still spawned on it
  finished->set();
  log_info(kLog, "libp2p runtime thread exited");
}

SwarmTask waiting_swarm_task() {
  return [](NodeInputs inputs) -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
      // The channel has no asynchronous wait; poll it on a timer so no worker blocks.
      auto next = inputs.commands.recv_for(std::chrono::milliseconds(0));
      if (next) {
        if (std::holds_alternative<ShutdownNode>(*next)) {
          co_return;
        }
        std::get<std::function<void()>> (*next)();
        continue;
      }
      if (next.error() == core::ChannelError::Closed) {
        co_return;
      }
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
}

std::shared_ptr<P2pRuntime> start_node_runtime(std::filesystem::path location, SwarmTask task) {
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  auto finished = std::make_shared<FinishedFlag>();
  NodeInputs inputs{std::move(location), std::move(receiver)};
  std::thread(libp2p_runtime_thread, std::move(inputs), std::move(task), finished).detach();
  return std::make_shared<P2pRuntime>(std::move(sender), std::move(finished));
}

}  // namespace halvo::app
