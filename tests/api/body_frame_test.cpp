// The session guard of the command bodies: a body that needs the profile unlocked waits while a
// key change holds the gate, and then answers as the session stands once the change is done,
// whether it copies the session (require_session) or only asks whether there is one
// (require_unlocked).
#include "api/commands/body_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "api/api_fixture.h"
#include "storage/key_gate.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;
using test::error_json;
using test::kCreateAlice;

bool wait_for_waiters(const storage::KeyGate& gate, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gate.waiters() < n) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SessionGuardTest, ABodyWaitsOutAKeyChangeAndAnswersAsTheSessionThenStands) {
  struct Row {
    const char* command;
    const char* guard;  // which of the helpers its body calls, for the trace
  };
  const Row rows[] = {
      {"get_device_sync_mode", "require_unlocked, then the store"},
      {"get_network_routes_status", "require_unlocked, then the node"},
      {"list_own_devices", "require_session"},
  };
  for (const Row& row : rows) {
    for (const bool locked_by_change : {false, true}) {
      SCOPED_TRACE(std::string(row.command) + " (" + row.guard + ")" +
                   (locked_by_change ? ", locked during the change" : ""));
      ApiHarness h;
      ASSERT_TRUE(h.call("create_local_profile", kCreateAlice).ok);
      std::future<Answer> answer;
      {
        const storage::KeyChange change = storage::KeyGate::change(h.port.gate);
        answer = std::async(std::launch::async, [&h, &row] { return h.call(row.command); });
        ASSERT_TRUE(wait_for_waiters(*h.port.gate, 1));
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        if (locked_by_change) {
          h.port.lock();
        }
      }
      const Answer got = answer.get();
      if (locked_by_change) {
        EXPECT_EQ(got.json, error_json(core::AppErrorKind::ProfileLocked));
      } else {
        EXPECT_TRUE(got.ok) << got.json;
      }
    }
  }
}

}  // namespace
}  // namespace halvo::api
