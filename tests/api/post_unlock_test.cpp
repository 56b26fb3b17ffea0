// The maintenance pass of a session start, on a real profile store: which node requests an
// unlock makes for the stored helper nodes, and the passes that skip because the session they
// were started for is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/main_road_fixture.h"
#include "api/tasks/profiles.h"
#include "storage/db.h"

namespace halvo::api {
namespace {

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

}  // namespace
}  // namespace halvo::api
