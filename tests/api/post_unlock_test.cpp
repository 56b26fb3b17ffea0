// The maintenance pass of a session start, on a real profile store: which node requests an
// unlock makes for the stored helper nodes, and the passes that skip because the session they
// were started for is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "api/main_road_fixture.h"
#include "api/tasks/profiles.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::body;
using test::Party;

const std::vector<std::string> kWithReconnect{"reconnect", "bridge", "reset_backoff",
                                              "wake_pending"};
const std::vector<std::string> kWithoutReconnect{"bridge", "reset_backoff", "wake_pending"};

void exec(Party& party, const std::string& sql) {
  auto db = storage::open_db(party.h.port.active_profile_location());
  ASSERT_TRUE(db);
  auto done = db->execute(sql, {});
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

// The node requests made by a lock and an unlock of the profile.
std::vector<std::string> calls_of_an_unlock(Party& party) {
  const auto before = party.h.port.node_calls().size();
  party.ok("lock_profile");
  party.ok("unlock_profile", R"({"masterPassword":"correct horse battery"})");
  auto calls = party.h.port.node_calls();
  return {calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()};
}

struct StoredNode {
  const char* what;
  const char* trust_level;  // written over the stored "user_added"; empty: kept
  const char* multiaddrs_json;
  bool blocked;
  bool reconnects;
};

TEST(PostUnlockMaintenance, ReconnectsOnlyForAnEligibleHelperNodeAndAlwaysWakesTheOutbox) {
  const std::string peer = test::test_peer_id(9);
  const std::string lan = "/ip4/192.168.7.2/tcp/4001/p2p/" + peer;
  const std::string loopback = "/ip4/127.0.0.1/tcp/4001/p2p/" + peer;
  const std::string lan_json = "[\"" + lan + "\"]";
  const std::string loopback_json = "[\"" + loopback + "\"]";
  const std::vector<StoredNode> rows{
      {"the user's own node on the LAN", "", lan_json.c_str(), false, true},
      {"an official node", "official_seed", lan_json.c_str(), false, true},
      {"a private bridge", "private_bridge", lan_json.c_str(), false, true},
      {"a node learned from a verified contact", "learned_from_verified_contact", lan_json.c_str(),
       false, true},
      {"a node learned on the local network", "local_mdns_learned", lan_json.c_str(), false, false},
      {"a node learned from an unverified peer", "learned_from_unverified_peer", lan_json.c_str(),
       false, false},
      {"a label in another case", "Official", lan_json.c_str(), false, false},
      {"a blocked node", "", lan_json.c_str(), true, false},
      {"a node with only a loopback address", "", loopback_json.c_str(), false, false},
  };
  {
    Party alone("Alice", 1);
    EXPECT_EQ(calls_of_an_unlock(alone), kWithReconnect) << "the nodes a new profile starts with";
    exec(alone, "DELETE FROM bootstrap_nodes");
    EXPECT_EQ(calls_of_an_unlock(alone), kWithoutReconnect) << "no stored node";
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Party party("Alice", 1);
    exec(party, "DELETE FROM bootstrap_nodes");
    auto added =
        party.ok("add_bootstrap_node", body({{"multiaddr", lan}, {"trustLevel", "user_added"}}));
    ASSERT_TRUE(added.is_object());
    std::string sql =
        "UPDATE bootstrap_nodes SET multiaddrs_json = '" + std::string(row.multiaddrs_json) + "'";
    if (*row.trust_level != '\0') {
      sql += ", trust_level = '" + std::string(row.trust_level) + "'";
    }
    if (row.blocked) {
      sql += ", blocked_at = '2026-03-01T10:00:00Z'";
    }
    exec(party, sql);
    EXPECT_EQ(calls_of_an_unlock(party), row.reconnects ? kWithReconnect : kWithoutReconnect);
  }
}

TEST(PostUnlockMaintenance, SkipsWhenTheProfileWasLockedOrAnotherIdentityIsUnlocked) {
  Party party("Alice", 1);
  party.ok("add_bootstrap_node",
           body({{"multiaddr", "/ip4/192.168.7.2/tcp/4001/p2p/" + test::test_peer_id(9)},
                 {"trustLevel", "user_added"}}));
  const auto session = party.h.port.session();
  ASSERT_TRUE(session);
  const auto before = party.h.port.node_calls().size();

  post_unlock_maintenance(party.h.context, "another identity");
  EXPECT_EQ(party.h.port.node_calls().size(), before);

  party.ok("lock_profile");
  const auto locked = party.h.port.node_calls().size();
  post_unlock_maintenance(party.h.context, session->public_id);
  EXPECT_EQ(party.h.port.node_calls().size(), locked);
}

// A point the maintenance pass waits at until the test opens it (or a minute has passed, so that
// a pass run inside the call ends the test with a failure instead of holding it).
class Hold {
 public:
  void wait_here() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    (void)changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }
  [[nodiscard]] bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// The answer of a call, without waiting for the background work it queued.
Answer answer_only(Party& party, const std::string& command, const std::string& body = "{}") {
  shell::InvokeRequest request;
  request.command = command;
  request.body = body;
  return party.h.call_with(party.h.registry, std::move(request));
}

std::vector<std::string> calls_since(Party& party, std::size_t before) {
  auto calls = party.h.port.node_calls();
  return {calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()};
}

TEST(PostUnlockMaintenance, RunsAfterTheUnlockAnsweredAndALockRightAfterBreaksNothing) {
  Party party("Alice", 1);
  Hold hold;
  party.h.port.on_bridge_recovery = [&hold] { hold.wait_here(); };
  party.ok("lock_profile");
  const auto before = party.h.port.node_calls().size();

  // The unlock answers while its pass is held half-way: the pass is not part of the call.
  Answer unlocked =
      answer_only(party, "unlock_profile", R"({"masterPassword":"correct horse battery"})");
  EXPECT_TRUE(unlocked.ok) << unlocked.json;
  ASSERT_TRUE(hold.wait_reached()) << "the pass starts after the answer";
  EXPECT_EQ(calls_since(party, before), std::vector<std::string>{"reconnect"})
      << "the steps before the bridge recovery have run, none after it";

  // A lock right after the unlock answers at once too, and the held pass, past its session
  // check, still runs to its end on its own connection.
  Answer locked = answer_only(party, "lock_profile");
  EXPECT_TRUE(locked.ok) << locked.json;
  EXPECT_FALSE(party.h.port.session().has_value());
  hold.open();
  ASSERT_TRUE(party.h.context.wait_background_idle(std::chrono::seconds(60)));
  EXPECT_EQ(calls_since(party, before), kWithReconnect);

  // Unlocks each followed at once by a lock: every pass ends (run or skipped), and the profile
  // unlocks again with a whole pass.
  party.h.port.on_bridge_recovery = nullptr;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(
        answer_only(party, "unlock_profile", R"({"masterPassword":"correct horse battery"})").ok);
    EXPECT_TRUE(answer_only(party, "lock_profile").ok);
  }
  ASSERT_TRUE(party.h.context.wait_background_idle(std::chrono::seconds(60)));
  EXPECT_FALSE(party.h.port.session().has_value());
  EXPECT_EQ(calls_of_an_unlock(party), kWithReconnect);
  EXPECT_TRUE(party.h.port.session().has_value());
}

}  // namespace
}  // namespace halvo::api
