// A profile driven through the command registry for benchmarks: a port holding the session in
// memory (with a node peer id of its own, so invites can be made), a two-thread blocking pool and
// a call that waits for the answer.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "api/app_port.h"
#include "api/context.h"
#include "api/registry/command_table.h"
#include "storage/profile_registry.h"

namespace halvo::api::bench {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class BenchPort final : public AppPort {
 public:
  explicit BenchPort(fs::path base) : base_(std::move(base)) {
    auto location = storage::resolve_profile_layout(base_);
    location_ = location ? *location : base_;
  }
  fs::path base_data_dir() const override { return base_; }
  fs::path active_profile_location() const override { return location_; }
  std::string base_data_folder() const override { return base_.native(); }
  std::string active_profile_folder() const override { return location_.native(); }
  bool unlocked() const override {
    std::lock_guard guard(mutex_);
    return session_.has_value();
  }
  std::optional<storage::UnlockedSession> session() const override {
    std::lock_guard guard(mutex_);
    return session_ ? std::optional(session_->clone()) : std::nullopt;
  }
  // As the program's port answers it: the name alone, without copying the session's keys.
  std::optional<std::string> session_display_name() const override {
    std::lock_guard guard(mutex_);
    return session_ ? std::optional(session_->display_name) : std::nullopt;
  }
  void set_session(storage::UnlockedSession session) override {
    std::lock_guard guard(mutex_);
    session_ = std::move(session);
  }
  void lock() override {
    std::lock_guard guard(mutex_);
    session_.reset();
  }
  core::Result<void> switch_active_profile(const fs::path&) override { return {}; }
  NodeView node() const override { return node_; }
  bool autostart_launch() const override { return false; }
  std::optional<std::pair<std::uint16_t, std::string>> media_server() const override {
    return std::nullopt;
  }
  void quit() override {}

  NodeView node_;  // what node() answers; set before the calls that read it

 private:
  fs::path base_;
  fs::path location_;
  mutable std::mutex mutex_;  // guards session_
  std::optional<storage::UnlockedSession> session_;
};

inline fs::path fresh_folder() {
  std::random_device random;
  fs::path folder = fs::temp_directory_path() / ("halvo-api-bench-" + std::to_string(random()));
  fs::create_directories(folder);
  return folder;
}

struct Fixture {
  Fixture() = default;
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  fs::path base = fresh_folder();
  BenchPort port{base};
  asio::thread_pool pool{2};
  CommandContext context{port, pool};
  CommandRegistry registry;
  ~Fixture() {
    pool.join();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::string call(const std::string& name, const std::string& body) {
    return answer(name, body).second;
  }
  // Whether the call was resolved, and its answer.
  std::pair<bool, std::string> answer(const std::string& name, const std::string& body) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    shell::InvokeRequest request{name, body};
    shell::Responder responder(name, [promise](bool ok, std::string json) {
      promise->set_value({ok, std::move(json)});
    });
    registry.invoke_dispatch(context, request, responder);
    return future.get();
  }
};

}  // namespace halvo::api::bench
