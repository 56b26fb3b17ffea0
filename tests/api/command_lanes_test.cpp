// The asynchronous commands share the blocking pool fairly: a flood of one command does not keep
// another, from another page, waiting behind it.
#include "api/registry/command_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_fixture.h"

namespace halvo::api {
namespace {

using test::ApiHarness;

// The order in which calls were answered, and a wait for all of them.
class AnswerLog {
 public:
  shell::Responder responder(const std::string& name) {
    return shell::Responder(name, [this, name](bool ok, std::string json) {
      std::lock_guard lock(mutex_);
      answers_.push_back({name, ok, std::move(json)});
      changed_.notify_all();
    });
  }
  struct Entry {
    std::string name;
    bool ok;
    std::string json;
  };
  std::vector<Entry> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answers_.size() >= count; });
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> answers_;
};

// The attack on the real commands: wrong passwords for the real profile store (each one a key
// derivation on the pool), then one get_app_status as a second page would send it. The status
// is answered while the flood is still being worked off, not after it; every call is answered
// once.
TEST(CommandLanesTest, AFloodOfWrongUnlocksDoesNotHoldUpAnotherCommand) {
  ApiHarness h;
  test::Answer created =
      h.call("create_local_profile",
             R"({"displayName":"Alice","masterPassword":"correct horse","uiLocale":"en"})");
  ASSERT_TRUE(created.ok) << created.json;
  ASSERT_EQ(h.call("lock_profile").json, "null");

  constexpr std::size_t kFlood = 8;
  AnswerLog log;
  auto dispatch = [&](const std::string& name, const std::string& body) {
    shell::InvokeRequest request;
    request.command = name;
    request.body = body;
    shell::Responder responder = log.responder(name);
    ASSERT_TRUE(h.registry.invoke_dispatch(h.context, request, responder));
  };
  for (std::size_t i = 0; i < kFlood; ++i) {
    dispatch("unlock_profile", R"({"masterPassword":"wrong"})");
  }
  dispatch("get_app_status", "{}");

  std::vector<AnswerLog::Entry> answers = log.wait_for(kFlood + 1);
  ASSERT_EQ(answers.size(), kFlood + 1);
  std::size_t status_at = answers.size();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].name == "get_app_status") {
      EXPECT_EQ(status_at, answers.size()) << "answered twice";
      status_at = i;
      EXPECT_TRUE(answers[i].ok) << answers[i].json;
    } else {
      EXPECT_EQ(answers[i].json, R"({"code":"wrong_password","message":"wrong password"})");
    }
  }
  // In one queue the status came after every unlock that was queued before it; in lanes, one
  // lane holds at most half of the pool's threads, so the status starts at once.
  EXPECT_LE(status_at, 2u) << "answered after " << status_at << " of " << kFlood << " unlocks";
}

// The lanes themselves, on a pool of four: one lane never runs more than its share at once, the
// others still start, and every task runs once.
TEST(CommandLanesTest, ALaneRunsAtMostItsShareAndLanesTakeTurns) {
  boost::asio::thread_pool pool(4);
  CommandLanes lanes(pool, 4, 2);
  std::mutex mutex;
  std::condition_variable changed;
  int flood_running = 0;
  int flood_peak = 0;
  int flood_done = 0;
  bool other_ran = false;
  bool release = false;
  constexpr int kFlood = 20;
  for (int i = 0; i < kFlood; ++i) {
    lanes.post("flood", [&] {
      std::unique_lock lock(mutex);
      flood_peak = std::max(flood_peak, ++flood_running);
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --flood_running;
      ++flood_done;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return flood_running == 2; });
  }
  // Two threads are held by the flood; two other lanes' tasks still run while it is held.
  for (const char* lane : {"status", "list"}) {
    lanes.post(lane, [&] {
      std::lock_guard lock(mutex);
      other_ran = true;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return other_ran; });
    EXPECT_EQ(flood_done, 0);
    release = true;
    changed.notify_all();
    changed.wait(lock, [&] { return flood_done == kFlood; });
  }
  EXPECT_EQ(flood_peak, 2);
  pool.join();
}

}  // namespace
}  // namespace halvo::api
