// A node starter for window tests and benchmarks that must not touch the network: each profile's
// node is a thread that only waits for its shutdown command.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_commands.h"
#include "app/app_state.h"
#include "app/profile_startup.h"

namespace halvo::app_test {

// Node handles whose threads end on the shutdown command. Outlives every AppState that uses its
// starter: the destructor posts the shutdowns and joins the threads.
class IdleNodes {
 public:
  ~IdleNodes() {
    std::lock_guard lock(mutex_);
    for (auto& handle : handles_) {
      (void)handle->post(p2p::Shutdown{});
    }
    for (auto& t : threads_) {
      t.join();
    }
  }

  app::NodeStarter starter() {
    return [this](const std::filesystem::path& location, app::NodeBinding) {
      auto [sender, receiver] = core::make_channel<p2p::NodeCommand>();
      auto [wakes, unused_wakes] = core::make_channel<p2p::OutboxPeerWake>();
      auto stopped = std::make_shared<p2p::StoppedFlag>();
      auto handle = std::make_shared<p2p::P2pRuntime>(
          location, peer_id, std::move(sender), std::move(wakes), stopped, p2p::ReplyLimits{});
      std::lock_guard lock(mutex_);
      handles_.push_back(handle);
      threads_.emplace_back(
          [stopped, receiver = std::move(receiver), unused = std::move(unused_wakes)]() mutable {
            while (auto command = receiver.recv()) {
              if (std::holds_alternative<p2p::Shutdown>(*command)) {
                break;
              }
            }
            stopped->set();
          });
      return handle;
    };
  }

  // The peer id the nodes started from now on report (none: no identity, as a node refused its
  // identity); a profile needs one to make its invite.
  std::optional<address::PeerId> peer_id;

 private:
  std::mutex mutex_;  // guards handles_ and threads_
  std::vector<std::shared_ptr<p2p::P2pRuntime>> handles_;
  std::vector<std::thread> threads_;
};

// The application state over the data folder `base` (its active profile as the program resolves
// it), its nodes started by `nodes`, which must outlive it.
inline std::shared_ptr<app::AppState> idle_app_state(const std::filesystem::path& base,
                                                     IdleNodes& nodes) {
  return std::make_shared<app::AppState>(
      base, app::resolve_active_location(base),
      app::AppState::Options{nodes.starter(), {}, std::chrono::seconds(5)});
}

// The real commands' context over `state`, with no close-to-tray setting stored.
inline app::AppCommandContext idle_command_context(std::shared_ptr<app::AppState> state) {
  app::AppCommandContext context;
  context.state = std::move(state);
  context.read_close_to_tray = []() -> core::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  return context;
}

}  // namespace halvo::app_test
