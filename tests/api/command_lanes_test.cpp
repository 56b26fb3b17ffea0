// The asynchronous commands share the blocking pool fairly: a flood of one command does not keep
// another, from another page, waiting behind it.
#include "api/registry/command_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

// Tasks that hold their thread until released, and the record of what ran where.
class Held {
 public:
  // A task that, once started, waits for release().
  CommandLanes::Task hold() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    };
  }
  // A task that records its label and whether it ran on `here`.
  CommandLanes::Task record(std::string label, std::thread::id here) {
    return [this, label = std::move(label), here] {
      std::lock_guard lock(mutex_);
      ran_.push_back(label);
      on_caller_.push_back(std::this_thread::get_id() == here);
      changed_.notify_all();
    };
  }
  void wait_started(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> wait_ran(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ran_.size() >= count; });
    return ran_;
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  std::vector<bool> on_caller() {
    std::lock_guard lock(mutex_);
    return on_caller_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
  std::vector<std::string> ran_;
  std::vector<bool> on_caller_;
};

// A brief task runs on the caller's thread only when its lane could start it at once on the
// pool: a slot free, its lane below its share with nothing queued, no other lane waiting for
// its turn. Otherwise it waits in its lane, behind what was there first, and runs on the pool.
TEST(CommandLanesTest, ABriefTaskRunsHereOnlyWhenItsLaneCouldStartAtOnce) {
  struct Queued {
    const char* lane;
    const char* label;
  };
  struct Case {
    const char* name;
    std::size_t slots;
    std::size_t per_lane;
    std::vector<const char*> held;  // lanes of tasks that start and hold their threads
    std::vector<Queued> queued;     // posted after them; none of these can start yet
    bool runs_here;
    std::vector<std::string> order;  // what runs once the held tasks are released
  };
  const std::vector<Case> cases = {
      {"idle lanes", 2, 1, {}, {}, true, {"brief"}},
      {"its lane below its share", 4, 2, {"read"}, {}, true, {"brief"}},
      {"another lane busy, slots left", 4, 2, {"a", "a"}, {}, true, {"brief"}},
      {"its lane at its share", 4, 2, {"read", "read"}, {}, false, {"brief"}},
      {"a task of its lane queued first",
       2,
       1,
       {"read"},
       {{"read", "first"}},
       false,
       {"first", "brief"}},
      {"every slot held", 2, 1, {"a", "b"}, {}, false, {"brief"}},
      {"another lane waits for its turn", 1, 1, {"a"}, {{"c", "turn"}}, false, {"turn", "brief"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::thread_pool pool(4);
    CommandLanes lanes(pool, c.slots, c.per_lane);
    Held held;
    const std::thread::id here = std::this_thread::get_id();
    for (const char* lane : c.held) {
      lanes.post(lane, held.hold());
    }
    held.wait_started(static_cast<int>(c.held.size()));
    for (const Queued& q : c.queued) {
      lanes.post(q.lane, held.record(q.label, here));
    }
    lanes.run_here_or_post("read", held.record("brief", here));
    const std::vector<std::string> at_return = held.ran();
    EXPECT_EQ(at_return.size(), c.runs_here ? 1u : 0u) << "ran before the call returned";
    held.release();
    EXPECT_EQ(held.wait_ran(c.order.size()), c.order);
    const std::vector<bool> on_caller = held.on_caller();
    for (std::size_t i = 0; i < on_caller.size(); ++i) {
      EXPECT_EQ(on_caller[i], c.runs_here && c.order[i] == "brief") << c.order[i];
    }
    pool.join();
  }
}

// While a brief task runs on its caller's thread it counts as a pool task does: the lane's
// share and the slot it holds are taken, so the next task of its lane and a task that finds
// every slot taken wait for the pool.
TEST(CommandLanesTest, ATaskRunningHereHoldsItsSlotAndItsLanesShare) {
  boost::asio::thread_pool pool(4);
  CommandLanes lanes(pool, 2, 1);
  Held held;
  std::thread caller([&] { lanes.run_here_or_post("read", held.hold()); });
  held.wait_started(1);
  const std::thread::id here = std::this_thread::get_id();
  lanes.run_here_or_post("read", held.record("second read", here));
  EXPECT_TRUE(held.ran().empty()) << "ran beside the first of its lane";
  lanes.post("other", held.hold());
  held.wait_started(2);
  lanes.run_here_or_post("third", held.record("third", here));
  EXPECT_TRUE(held.ran().empty()) << "ran with both slots taken";
  held.release();
  std::vector<std::string> ran = held.wait_ran(2);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"second read", "third"}));
  for (bool on_caller : held.on_caller()) {
    EXPECT_FALSE(on_caller);
  }
  caller.join();
  pool.join();
}

}  // namespace
}  // namespace halvo::api
