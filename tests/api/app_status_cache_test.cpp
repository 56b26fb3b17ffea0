// get_app_status reads the database once while nothing changes, and reads it again after every
// change that can move what it shows: a commit, a lock, an unlock, another active profile, a
// replaced database file.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.h"
#include "api/views/profile_views.h"
#include "codec/json_writer.h"
#include "core/active_proxy.h"
#include "storage/db.h"
#include "storage/store_pool.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::ApiHarness;

constexpr const char* kCreate =
    R"({"displayName":"Alice","masterPassword":"correct horse","uiLocale":"de"})";

json::value status(ApiHarness& h) {
  auto answer = h.call("get_app_status");
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

std::string shown_name(const json::value& v) {
  const auto& name = v.at("profile_display_name");
  return name.is_null() ? "<null>" : std::string(name.as_string());
}

TEST(AppStatusCacheTest, RepeatedCallsReadTheDatabaseOnce) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreate).ok);
  const auto first = status(h);
  const auto fills = h.context.app_status_cache().fills();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(status(h), first);
  EXPECT_EQ(h.context.app_status_cache().fills(), fills) << "an unchanged database was read again";
}

TEST(AppStatusCacheTest, EveryChangeThatMovesTheAnswerIsSeen) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreate).ok);
  const fs::path location = h.port.active_profile_location();
  const fs::path other = h.base / "other-profile";
  struct Case {
    const char* what;
    std::function<void()> change;
    bool locked;
    bool initialized;
    std::string name;
    std::int64_t added_nodes =
        -1;  // helper nodes beyond the profile's first count; -1: not checked
  };
  const std::vector<Case> cases = {
      {"unlocked after creation", [] {}, false, true, "Alice"},
      {"lock: the stored hint shows", [&] { ASSERT_EQ(h.call("lock_profile").json, "null"); }, true,
       true, "Alice"},
      {"a commit on another connection changes the hint",
       [&] {
         auto db = storage::open_db(location);
         ASSERT_TRUE(db);
         ASSERT_TRUE(db->set_profile_display_name_hint("Alicia"));
       },
       true, true, "Alicia"},
      {"a commit on a pooled connection adds a helper node",
       [&] {
         auto db = storage::borrow_db(&h.context.stores(), location);
         ASSERT_TRUE(db);
         ASSERT_TRUE((*db)->execute(
             "INSERT INTO bootstrap_nodes (id, peer_id, multiaddrs_json, trust_level, source, "
             "created_at, updated_at) VALUES ('added', 'peer', '[]', 'user', 'user', '', '')"));
       },
       true, true, "Alicia", 1},
      {"unlock: the session's name shows",
       [&] { ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok); },
       false, true, "Alice"},
      {"lock and switch to an empty profile",
       [&] {
         ASSERT_EQ(h.call("lock_profile").json, "null");
         ASSERT_TRUE(h.port.switch_active_profile(other));
       },
       true, false, "<null>"},
      {"back to the first profile: its hint as the unlock stored it again",
       [&] { ASSERT_TRUE(h.port.switch_active_profile(location)); }, true, true, "Alice", 1},
      {"the first profile's database replaced by an empty one",
       [&] {
         std::error_code ec;
         for (const char* name : {"halvo.sqlite3", "halvo.sqlite3-wal", "halvo.sqlite3-shm"})
           fs::remove(location / name, ec);
         ASSERT_TRUE(storage::migration_registry_forget(location));
       },
       true, false, "<null>"},
  };
  const std::int64_t first_nodes = status(h).at("bootstrap_nodes_count").as_int64();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // Twice: the second answer comes from the cache and must be the same.
    for (int round = 0; round < 2; ++round) {
      const auto v = status(h);
      EXPECT_EQ(v.at("locked").as_bool(), c.locked);
      EXPECT_EQ(v.at("initialized").as_bool(), c.initialized);
      EXPECT_EQ(shown_name(v), c.name);
      if (c.added_nodes >= 0) {
        EXPECT_EQ(v.at("bootstrap_nodes_count").as_int64(), first_nodes + c.added_nodes);
      }
    }
  }
}

// The status keeps the text it wrote with the view it was written from. After each change of
// something the status shows (the node, the proxy in force, the counts, the session's name, the
// lock) the answer differs from the one before and is the text a status with nothing kept
// writes; asked again with nothing changed, it is the kept text, not written again.
TEST(AppStatusCacheTest, TheKeptTextFollowsEveryMemberTheStatusShows) {
  struct NoProxy {
    NoProxy() { core::ActiveProxy::instance().set(nullptr); }
    ~NoProxy() { core::ActiveProxy::instance().set(nullptr); }
  } no_proxy;
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreate).ok);
  AppStatusCache& cache = h.context.app_status_cache();
  NodeView& node = h.port.node_;
  const auto proxy = [](const char* id, const char* label) {
    auto config = std::make_shared<core::ProxyConfig>();
    config->id = id;
    config->label = label;
    config->host = "127.0.0.1";
    config->port = 1080;
    return config;
  };
  const std::string relayed = "/ip4/192.0.2.7/tcp/4001/p2p/12D3KooWRelay/p2p-circuit";
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"the node running", [&] { node.running = true; }},
      {"a listen address", [&] { node.listen_addresses = {"/ip4/127.0.0.1/tcp/4001"}; }},
      {"a relayed address", [&] { node.listen_addresses.push_back(relayed); }},
      {"a QUIC address",
       [&] { node.listen_addresses.push_back("/ip4/127.0.0.1/udp/4001/quic-v1"); }},
      {"the addresses in another order",
       [&] { std::swap(node.listen_addresses.front(), node.listen_addresses.back()); }},
      {"connected peers", [&] { node.connected_peers = 3; }},
      {"the reachability", [&] { node.reachability = "public"; }},
      {"a relay reservation", [&] { node.active_relay_reservations = 1; }},
      {"a proxy in force", [&] { core::ActiveProxy::instance().set(proxy("p1", "Office")); }},
      {"another proxy of the same name",
       [&] { core::ActiveProxy::instance().set(proxy("p2", "Office")); }},
      {"another name", [&] { core::ActiveProxy::instance().set(proxy("p2", "Home")); }},
      {"the proxy down", [&] { core::ActiveProxy::instance().mark_down("proxy_unreachable"); }},
      {"no proxy", [&] { core::ActiveProxy::instance().set(nullptr); }},
      {"the connect policy",
       [&] { ASSERT_TRUE(h.call("set_connect_policy", R"({"policy":"lan_only"})").ok); }},
      {"a helper node added on another connection",
       [&] {
         auto db = storage::open_db(h.port.active_profile_location());
         ASSERT_TRUE(db);
         ASSERT_TRUE(db->execute(
             "INSERT INTO bootstrap_nodes (id, peer_id, multiaddrs_json, trust_level, source, "
             "created_at, updated_at) VALUES ('added', 'peer', '[]', 'user', 'user', '', '')"));
       }},
      {"a rename",
       [&] { ASSERT_TRUE(h.call("rename_profile", R"({"displayName":"Alicia"})").ok); }},
      {"the lock", [&] { ASSERT_EQ(h.call("lock_profile").json, "null"); }},
      {"the unlock",
       [&] { ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok); }},
      {"the node stopped", [&] { node.running = false; }},
  };
  std::string before = h.call("get_app_status").json;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::string after = h.call("get_app_status").json;
    EXPECT_NE(after, before);
    const auto writes = cache.writes();
    EXPECT_EQ(h.call("get_app_status").json, after);
    EXPECT_EQ(cache.writes(), writes) << "an unchanged status was written again";
    cache.clear();
    EXPECT_EQ(h.call("get_app_status").json, after) << "not the text written anew";
    before = after;
  }
  // The lock drops the kept text (it holds the session's name): the same unlocked status is
  // written anew after a lock and an unlock, with no status asked for in between.
  const auto writes = cache.writes();
  ASSERT_EQ(h.call("lock_profile").json, "null");
  ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok);
  EXPECT_EQ(h.call("get_app_status").json, before);
  EXPECT_EQ(cache.writes(), writes + 1);
}

// The comparison that lets the kept text be answered again says "the same" exactly when the
// writer writes the same text: every member changed alone is told apart when the text changes
// with it, and a member of the node's view that the status does not show is not.
TEST(AppStatusCacheTest, TwoViewsCompareTheSameExactlyWhenTheyWriteTheSameText) {
  AppStatusView base;
  base.initialized = true;
  base.locked = false;
  base.profile_display_name = "Alice";
  base.node.running = true;
  base.node.listen_addresses = {"/ip4/127.0.0.1/tcp/4001"};
  const auto text_of = [](const AppStatusView& view) {
    std::string out;
    codec::JsonWriter writer(out);
    write_app_status_view(writer, view);
    return out;
  };
  const std::vector<std::pair<const char*, std::function<void(AppStatusView&)>>> changes = {
      {"initialized", [](AppStatusView& v) { v.initialized = false; }},
      {"locked", [](AppStatusView& v) { v.locked = true; }},
      {"name", [](AppStatusView& v) { v.profile_display_name = "Bob"; }},
      {"no name", [](AppStatusView& v) { v.profile_display_name.reset(); }},
      {"running", [](AppStatusView& v) { v.node.running = false; }},
      {"listen addresses", [](AppStatusView& v) { v.node.listen_addresses.clear(); }},
      {"connected peers", [](AppStatusView& v) { v.node.connected_peers = 2; }},
      {"contacts", [](AppStatusView& v) { v.contacts_count = 1; }},
      {"chats", [](AppStatusView& v) { v.chats_count = 1; }},
      {"pending outbox", [](AppStatusView& v) { v.pending_outbox_count = 1; }},
      {"failed outbox", [](AppStatusView& v) { v.failed_outbox_count = 1; }},
      {"helper nodes", [](AppStatusView& v) { v.bootstrap_nodes_count = 1; }},
      {"reachability", [](AppStatusView& v) { v.node.reachability = "private"; }},
      {"reservations", [](AppStatusView& v) { v.node.active_relay_reservations = 1; }},
      {"connect policy", [](AppStatusView& v) { v.connect_policy = "lan_only"; }},
      {"contact routes", [](AppStatusView& v) { v.known_contact_routes = 1; }},
      {"proxy enabled", [](AppStatusView& v) { v.proxy.enabled = true; }},
      {"proxy id", [](AppStatusView& v) { v.proxy.active_id = "p1"; }},
      {"proxy label", [](AppStatusView& v) { v.proxy.active_label = "Office"; }},
      {"proxy health", [](AppStatusView& v) { v.proxy.health = "down"; }},
      {"proxy error", [](AppStatusView& v) { v.proxy.last_error_code = "proxy_unreachable"; }},
      {"proxy outage", [](AppStatusView& v) { v.proxy.outage_id = 1; }},
      // Not shown by the status: the same text, so the same.
      {"node peer id", [](AppStatusView& v) { v.node.peer_id = "12D3KooWNodePeer"; }},
      {"connected peer ids", [](AppStatusView& v) { v.node.connected_peer_ids = {"peer-1"}; }},
      {"routes",
       [](AppStatusView& v) {
         v.node.routes = {NodeRoute{"peer-1", "direct", "lan"}};
       }},
      {"presence",
       [](AppStatusView& v) {
         v.node.peer_presence = {NodePeerPresence{"peer-1", 1, std::nullopt}};
       }},
  };
  const std::string base_text = text_of(base);
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    AppStatusView changed = base;
    change(changed);
    const bool same_text = text_of(changed) == base_text;
    EXPECT_EQ(same_app_status_text(base, changed), same_text);
    EXPECT_EQ(same_app_status_text(changed, base), same_text);
    EXPECT_TRUE(same_app_status_text(changed, changed));
  }
}

// The lock puts the profile's write-ahead log back into the database file (a full checkpoint on
// the blocking pool), so a locked profile at rest leaves no log behind.
TEST(AppStatusCacheTest, LockCheckpointsTheProfileLog) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreate).ok);
  const fs::path wal = h.port.active_profile_location() / "halvo.sqlite3-wal";
  auto db = storage::borrow_db(&h.context.stores(), h.port.active_profile_location());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->set_app_meta("written", "before the lock"));
  ASSERT_GT(fs::file_size(wal), 0u);
  ASSERT_EQ(h.call("lock_profile").json, "null");
  h.pool.join();  // the checkpoint queued by the lock has run
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_EQ(*(*db)->get_app_meta("written"), std::optional<std::string>("before the lock"));
}

}  // namespace
}  // namespace halvo::api
