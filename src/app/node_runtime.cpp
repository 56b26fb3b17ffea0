/*
 * Runs a swarm task on a private io_context and lets the holder of a handle stop it and wait for
 * its end. start_node_runtime gives a detached thread the receiving end of a command channel and
 * the handle the sending end; both share the flag that the thread sets as it finishes. A handle
 * made from the node core's runtime forwards to that instead and has neither channel nor flag.
 */
#include "app/node_runtime.h"

#include <future>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/spawn_logged.h"

namespace halvo::app {

namespace {

const core::Logger kLog{"halvo::app::node_runtime"};

// Runs the swarm task and reports a normal end. An exception is reported by the root's failure
// callback instead, which runs only after the exception has been logged: reporting it from here
// would let the node thread stop the runtime before the log line is written.
boost::asio::awaitable<void> run_swarm_task(SwarmTask task, NodeInputs inputs,
                                            std::promise<void>& done) {
  // The task is held by value in this coroutine's frame, since a coroutine made from a lambda uses
  // captures that live in the lambda object.
  co_await task(std::move(inputs));
  done.set_value();
}

}  // namespace

void FinishedFlag::set() {
  {
    // The store happens under the mutex so that it cannot fall between a waiter's test of the
    // value and its sleep, which would lose the notification.
    std::lock_guard lock(mutex_);
    value_.store(true);
  }
  changed_.notify_all();
}

bool FinishedFlag::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return value_.load(); });
}

bool P2pRuntime::send(NodeCommand command) const {
  if (node_) {
    // A function command is refused with false here, without reaching the node.
    return std::holds_alternative<ShutdownNode>(command) && node_->post(p2p::Shutdown{});
  }
  return commands_->send(std::move(command));
}

bool P2pRuntime::request_shutdown(std::chrono::milliseconds limit) const {
  if (node_) {
    return node_->stop(limit);
  }
  if (!commands_->is_closed()) {
    commands_->send(ShutdownNode{});
  }
  return finished_->wait_for(limit);
}

bool P2pRuntime::finished() const noexcept {
  return node_ ? node_->stopped() : finished_->is_set();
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
  core::spawn_logged(*runtime, run_swarm_task(std::move(task), std::move(inputs), done), kLog,
                     "swarm task", [&done] {
                       log_error(kLog, "swarm task ended with an exception");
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
  // Waits for the swarm task alone, not for run() to return: the work guard and any tasks it
  // spawned could keep the workers busy. stop() then makes them leave.
  task_finished.wait();
  work.reset();
  runtime->stop();
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Has to come before done goes out of scope, because coroutines on the runtime may hold a
  // reference to it.
  runtime.reset();  // drops every task still spawned on it
  finished->set();
  log_info(kLog, "libp2p runtime thread exited");
}

SwarmTask waiting_swarm_task() {
  return [](NodeInputs inputs) -> boost::asio::awaitable<void> {
    for (;;) {
      std::optional<NodeCommand> next = co_await inputs.commands.async_recv();
      if (!next || std::holds_alternative<ShutdownNode>(*next)) {
        co_return;
      }
      std::get<std::function<void()>> (*next)();
    }
  };
}

std::shared_ptr<P2pRuntime> start_node_runtime(std::filesystem::path location, SwarmTask task) {
  auto [sender, receiver] = core::make_channel<NodeCommand>();
  auto finished = std::make_shared<FinishedFlag>();
  NodeInputs inputs{std::move(location), std::move(receiver)};
  // The thread is never joined, so its end shows only through the flag, of which it holds its own
  // share.
  std::thread(libp2p_runtime_thread, std::move(inputs), std::move(task), finished).detach();
  return std::make_shared<P2pRuntime>(std::move(sender), std::move(finished));
}

}  // namespace halvo::app
