// The thread that hosts one node: it builds the node's private async runtime (an io_context run
// by two worker threads), runs the swarm task on it until the task returns, tears the runtime
// down and only then reports that the node has finished. A replacement node is a new thread
// with a new runtime and a new flag.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/channel.h"
#include "p2p/node/runtime.h"

namespace halvo::app {

// Asks the swarm task to leave its loop.
struct ShutdownNode {};

// The commands a node takes; the node core adds its own alternatives.
using NodeCommand = std::variant<ShutdownNode, std::function<void()>>;

// Set once by the node thread, after its runtime is gone; waited on by request_shutdown.
class FinishedFlag {
 public:
  void set();
  [[nodiscard]] bool is_set() const noexcept { return value_.load(); }
  // True when set within `limit`.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds limit);

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

struct NodeInputs {
  std::filesystem::path profile_location;
  core::Receiver<NodeCommand> commands;
};

// The node's main task; it returns when its command channel closes or a shutdown arrives.
using SwarmTask = std::function<boost::asio::awaitable<void>(NodeInputs)>;

// The shared handle of one running node: either the node core's runtime (p2p::P2pRuntime),
// or a thread of this file running a stand-in swarm task.
class P2pRuntime {
 public:
  P2pRuntime(core::Sender<NodeCommand> commands, std::shared_ptr<FinishedFlag> finished)
      : commands_(std::move(commands)), finished_(std::move(finished)) {}
  explicit P2pRuntime(std::shared_ptr<p2p::P2pRuntime> node) : node_(std::move(node)) {}

  // Queues a command; false when the node is gone. The node core takes only ShutdownNode here;
  // its own commands go through node().
  bool send(NodeCommand command) const;

  // Queues the shutdown command unless the channel is closed, then waits at most `limit` for
  // the node thread to finish. The node is never forced.
  [[nodiscard]] bool request_shutdown(std::chrono::milliseconds limit) const;

  [[nodiscard]] bool finished() const noexcept;

  // The node core's handle; null for a stand-in node.
  [[nodiscard]] const std::shared_ptr<p2p::P2pRuntime>& node() const noexcept { return node_; }

 private:
  std::optional<core::Sender<NodeCommand>> commands_;
  std::shared_ptr<FinishedFlag> finished_;
  std::shared_ptr<p2p::P2pRuntime> node_;
};

inline constexpr int kNodeWorkerThreads = 2;

// Starts the node thread for `location` and returns its handle at once.
[[nodiscard]] std::shared_ptr<P2pRuntime> start_node_runtime(std::filesystem::path location,
                                                             SwarmTask task);

// A swarm task that runs queued function commands and returns on shutdown or when the channel
// closes; it stands in for the node core's task where that is not linked in.
[[nodiscard]] SwarmTask waiting_swarm_task();

// The node thread's body. Sets `finished` exactly once, after the runtime is torn down.
void libp2p_runtime_thread(NodeInputs inputs, SwarmTask task,
                           std::shared_ptr<FinishedFlag> finished);

}  // namespace halvo::app
