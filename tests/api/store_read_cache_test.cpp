// The commands whose answers are kept in memory per database state (api/store_read_cache.h):
// a repeated read touches no page, and every write, whether through the commands, on another
// connection or on another thread, a lock and a new session are seen at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "address/keys.h"
#include "address/peer_id.h"
#include "api/api_fixture.h"
#include "api/registry/command_table.h"
#include "api/store_read_cache.h"
#include "crypto/signature.h"
#include "storage/db.h"
#include "storage/profile_registry.h"
#include "storage/store_pool.h"

namespace halvo::api {
namespace {

using test::Answer;
using test::ApiHarness;
using test::error_json;
using test::kCreateAlice;
namespace fs = std::filesystem;

std::string ok_json(ApiHarness& h, const std::string& name, const std::string& body = "{}") {
  Answer answer = h.call(name, body);
  EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
  return answer.json;
}

// A write on a connection of its own (not the pool's), made on another thread.
void write_elsewhere(ApiHarness& h, const std::string& sql) {
  std::thread writer([&] {
    auto db = storage::open_db(h.port.active_profile_location());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute(sql).has_value()) << sql;
  });
  writer.join();
}

struct ReadCase {
  const char* command;
  const char* first;  // a part of the answer on a fresh profile
  // A write through the command that changes it (none: the program has no such command), and
  // the part of the answer that shows it.
  const char* set_command;
  const char* set_args;
  const char* after_set;
  // A write on another connection and thread, and what then shows.
  const char* other_sql;
  const char* after_other;
};

const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {"get_ui_prefs", R"("theme":"light")", "set_ui_prefs", R"({"prefs":{"theme":"dark"}})",
       R"("theme":"dark")", "UPDATE app_meta SET value = 'light' WHERE key = 'ui_theme'",
       R"("theme":"light")"},
      {"get_notification_prefs", R"("messageSoundEnabled":true)", "set_notification_prefs",
       R"({"prefs":{"notificationsEnabled":true,"notificationSoundsEnabled":true,)"
       R"("messageSoundEnabled":false,"inviteSoundEnabled":true,"callRingtoneEnabled":true,)"
       R"("vibrationEnabled":true,"notificationPreviewMode":"private"}})",
       R"("messageSoundEnabled":false)",
       "UPDATE app_meta SET value = 'true' WHERE key = 'message_sound_enabled'",
       R"("messageSoundEnabled":true)"},
      {"get_ui_locale", R"("en")", "set_ui_locale", R"({"locale":"de"})", R"("de")",
       "UPDATE app_meta SET value = 'pl' WHERE key = 'ui_locale'", R"("pl")"},
      {"get_connect_policy", R"("standard")", "set_connect_policy", R"({"policy":"lan_only"})",
       R"("lan_only")",
       "UPDATE app_meta SET value = 'degraded_no_uplink' WHERE key = 'connect_policy'",
       R"("degraded_no_uplink")"},
      {"get_device_sync_mode", R"("manual")", "set_device_sync_mode", R"({"mode":"nearby"})",
       R"("nearby")", "UPDATE app_meta SET value = 'manual' WHERE key = 'device_sync_mode'",
       R"("manual")"},
      {"get_offline_delivery_enabled", "true", "set_offline_delivery_enabled",
       R"({"enabled":false})", "false",
       "UPDATE app_meta SET value = 'true' WHERE key = 'offline_delivery_enabled'", "true"},
      {"get_update_check_status", R"("auto_check_enabled":true)", "set_update_auto_check",
       R"({"enabled":false})", R"("auto_check_enabled":false)",
       "UPDATE app_meta SET value = '1' WHERE key = 'update_auto_check'",
       R"("auto_check_enabled":true)"},
      {"get_attachment_receive_settings", R"("media":true)", "set_attachment_receive_settings",
       R"({"media":false,"other":true})", R"("media":false)",
       "UPDATE app_meta SET value = '1' WHERE key = 'attachment_auto_accept_media'",
       R"("media":true)"},
      {"get_background_restriction_status", "false", nullptr, nullptr, nullptr,
       "INSERT OR REPLACE INTO app_meta (key, value, updated_at) VALUES ('background_restricted', "
       "'1', '')",
       "true"},
      {"list_proxies", "[]", "add_proxy",
       R"({"input":{"label":"Office","kind":"socks5","host":"127.0.0.1","port":1080,)"
       R"("username":"alice","password":"hunter2"}})",
       R"("label":"Office")", "DELETE FROM proxies", "[]"},
      {"list_bootstrap_nodes", "[", nullptr, nullptr, nullptr,
       "INSERT INTO bootstrap_nodes (id, peer_id, multiaddrs_json, trust_level, source, "
       "created_at, updated_at) VALUES ('added', 'peer-added', '[]', 'user_added', 'user', '', "
       "'9999')",
       R"("peer_id":"peer-added")"},
      {"list_access_bundle_imports", "[]", nullptr, nullptr, nullptr,
       "INSERT INTO access_bundle_imports (id, imported_at, bundle_expires_at, network_id, "
       "status) VALUES ('import-1', '2026-01-01T00:00:00Z', '2027-01-01T00:00:00Z', 'net', "
       "'active')",
       R"("id":"import-1")"},
      {"list_chats", "[]", nullptr, nullptr, nullptr,
       "INSERT INTO chats (id, chat_type, created_at, updated_at) VALUES ('chat-added', "
       "'direct', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
       R"("id":"chat-added")"},
  };
  return cases;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// What the shell's first look (CommandRegistry::answer_kept) answers for `command` now: the
// kept text, or none when it left the call, and its responder untouched, for the dispatch.
std::optional<std::string> kept_answer(ApiHarness& h, const std::string& command) {
  shell::InvokeRequest request;
  request.command = command;
  std::optional<std::string> answer;
  bool looking = true;
  shell::Responder responder(command, [&](bool ok, std::string json) {
    if (looking) {
      EXPECT_TRUE(ok) << command << ": " << json;
      answer = std::move(json);
    }
  });
  const bool answered = h.registry.answer_kept(h.context, request, responder);
  EXPECT_EQ(answered, answer.has_value()) << command;
  EXPECT_EQ(responder.answered(), answered) << command << ": the responder was touched";
  looking = false;
  return answer;
}

// Every command marked FromStore has a row here: a command answered from kept values that no
// write test covers could answer stale without anyone noticing.
TEST(StoreReadCacheTest, EveryCommandKeptPerDatabaseStateIsInTheWriteTable) {
  std::set<std::string> listed;
  for (const ReadCase& c : read_cases()) {
    listed.insert(c.command);
  }
  // Those that keep only their stored part have tests of their own below.
  const std::set<std::string> parts = {"get_bootstrap_network_summary", "get_my_profile",
                                       "list_contacts", "list_own_devices",
                                       "list_pending_outbox_per_peer"};
  for (const CommandRow& row : command_table()) {
    if (row.cost == CommandCost::FromStore) {
      EXPECT_TRUE(listed.contains(std::string(row.name))) << row.name;
    }
    if (row.cost == CommandCost::FromStoreParts) {
      EXPECT_TRUE(parts.contains(std::string(row.name))) << row.name;
    }
  }
}

// A command that keeps its stored part under its own name is offered to the shell once that
// part was read, and no longer after a commit.
TEST(StoreReadCacheTest, ACommandKeepingItsStoredPartIsOfferedAtOnceWhileThatPartIsCurrent) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  h.port.node_.peer_id = "12D3KooWNodePeer";
  for (const CommandRow& row : command_table()) {
    if (row.cost != CommandCost::FromStoreParts) {
      continue;
    }
    const std::string name(row.name);
    SCOPED_TRACE(name);
    EXPECT_FALSE(h.registry.answers_at_once(h.context, name));
    ok_json(h, name);
    EXPECT_TRUE(h.registry.answers_at_once(h.context, name));
    ASSERT_TRUE(h.call("set_ui_locale", R"({"locale":"de"})").ok);
    EXPECT_FALSE(h.registry.answers_at_once(h.context, name));
  }
}

TEST(StoreReadCacheTest, AReadAfterAnyWriteAnswersTheNewValue) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  StoreReadCache& cache = h.context.store_reads();
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.command);
    const std::string first = ok_json(h, c.command);
    EXPECT_TRUE(contains(first, c.first)) << first;
    // Asked again with nothing committed: the kept answer, the same, and nothing read.
    const auto fills = cache.fills();
    EXPECT_EQ(ok_json(h, c.command), first);
    EXPECT_EQ(cache.fills(), fills) << "an unchanged database was read again";
    // The shell's first look answers the same, and reads nothing either.
    EXPECT_EQ(kept_answer(h, c.command), first);
    EXPECT_EQ(cache.fills(), fills);
    if (c.set_command != nullptr) {
      ASSERT_TRUE(h.call(c.set_command, c.set_args).ok) << c.set_command;
      // After the write the look leaves the call to the dispatch, which reads anew; once read,
      // the look answers what the command answered.
      EXPECT_EQ(kept_answer(h, c.command), std::nullopt) << "after " << c.set_command;
      for (int round = 0; round < 2; ++round) {
        const std::string after = ok_json(h, c.command);
        EXPECT_TRUE(contains(after, c.after_set)) << "after " << c.set_command << ": " << after;
        EXPECT_EQ(kept_answer(h, c.command), after);
      }
    }
    write_elsewhere(h, c.other_sql);
    EXPECT_EQ(kept_answer(h, c.command), std::nullopt) << "after " << c.other_sql;
    for (int round = 0; round < 2; ++round) {
      const std::string after = ok_json(h, c.command);
      EXPECT_TRUE(contains(after, c.after_other)) << "after " << c.other_sql << ": " << after;
      EXPECT_EQ(kept_answer(h, c.command), after);
    }
  }
}

// A writer on another thread and connection flips a setting while the commands read it: every
// answer is one of the two values, and the read after the writer's last commit answers its
// value (an answer kept from before a commit would be stale).
TEST(StoreReadCacheTest, ReadsBesideAWriterOnAnotherThreadEndOnItsLastValue) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  ASSERT_TRUE(h.call("set_connect_policy", R"({"policy":"lan_only"})").ok);
  constexpr int kWrites = 60;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto db = storage::open_db(h.port.active_profile_location());
    ASSERT_TRUE(db.has_value());
    for (int i = 0; i < kWrites; ++i) {
      const char* value = i % 2 == 0 ? "standard" : "lan_only";
      ASSERT_TRUE(db->set_app_meta("connect_policy", value).has_value());
    }
    done.store(true);
  });
  while (!done.load()) {
    const std::string answer = ok_json(h, "get_connect_policy");
    EXPECT_TRUE(answer == R"("standard")" || answer == R"("lan_only")") << answer;
  }
  writer.join();
  // The last write (an odd index) stored lan_only; two reads, the second from the kept answer.
  EXPECT_EQ(ok_json(h, "get_connect_policy"), R"("lan_only")");
  EXPECT_EQ(ok_json(h, "get_connect_policy"), R"("lan_only")");
}

// The lock drops every kept answer (some hold what was decrypted with the session's key), the
// locked profile answers as it would without them, and the next unlock reads again.
TEST(StoreReadCacheTest, ALockDropsEveryKeptAnswerAndTheLockedProfileAnswersAsBefore) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  ASSERT_TRUE(h.call("add_proxy", R"({"input":{"label":"Office","kind":"socks5","host":"h",)"
                                  R"("port":1080}})")
                  .ok);
  std::vector<std::string> unlocked;
  for (const ReadCase& c : read_cases()) {
    unlocked.push_back(ok_json(h, c.command));
  }
  ok_json(h, "get_bootstrap_network_summary");
  StoreReadCache& cache = h.context.store_reads();
  EXPECT_GE(cache.size(), read_cases().size());
  ASSERT_EQ(h.call("lock_profile").json, "null");
  EXPECT_EQ(cache.size(), 0u);
  for (const ReadCase& c : read_cases()) {
    EXPECT_EQ(kept_answer(h, c.command), std::nullopt) << c.command << " after the lock";
  }
  // Locked: the commands that need the session refuse, twice (a refusal is never kept); the
  // others answer the stored values.
  const std::set<std::string> need_session = {"get_device_sync_mode",
                                              "get_attachment_receive_settings",
                                              "list_proxies",
                                              "list_bootstrap_nodes",
                                              "list_access_bundle_imports",
                                              "get_bootstrap_network_summary",
                                              "list_chats"};
  std::vector<std::string> commands;
  for (const ReadCase& c : read_cases()) {
    commands.emplace_back(c.command);
  }
  commands.emplace_back("get_bootstrap_network_summary");
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    for (int round = 0; round < 2; ++round) {
      Answer answer = h.call(command);
      if (need_session.contains(command)) {
        EXPECT_FALSE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, error_json(core::AppErrorKind::ProfileLocked));
      } else {
        EXPECT_TRUE(answer.ok) << answer.json;
      }
    }
  }
  // A refusal is never kept: the look leaves those calls to the dispatch, which refuses again.
  for (const std::string& command : need_session) {
    EXPECT_EQ(kept_answer(h, command), std::nullopt) << command << " while locked";
  }
  // Nothing read while locked holds a decrypted value; after the unlock the same answers.
  ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok);
  for (const ReadCase& c : read_cases()) {
    EXPECT_EQ(kept_answer(h, c.command), std::nullopt) << c.command << " after the unlock";
  }
  for (std::size_t i = 0; i < read_cases().size(); ++i) {
    EXPECT_EQ(ok_json(h, read_cases()[i].command), unlocked[i]) << read_cases()[i].command;
  }
}

// The helper-node summary keeps its stored counts but shows the node's connected peers live.
TEST(StoreReadCacheTest, TheNetworkSummaryKeepsItsStoredCountsAndShowsTheNodeLive) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  const std::string first = ok_json(h, "get_bootstrap_network_summary");
  EXPECT_TRUE(contains(first, R"("connected":false)")) << first;
  EXPECT_TRUE(contains(first, R"("connected_peers":0)")) << first;
  h.port.node_.connected_peer_ids = {"peer-1", "peer-2"};
  const std::string connected = ok_json(h, "get_bootstrap_network_summary");
  EXPECT_TRUE(contains(connected, R"("connected":true)")) << connected;
  EXPECT_TRUE(contains(connected, R"("connected_peers":2)")) << connected;
  // A helper node stored on another connection counts at once.
  const auto count = [](const std::string& answer) {
    const std::string key = R"("public_bootstrap_count":)";
    return std::stoi(answer.substr(answer.find(key) + key.size()));
  };
  write_elsewhere(h,
                  "INSERT INTO bootstrap_nodes (id, peer_id, multiaddrs_json, trust_level, "
                  "source, created_at, updated_at) VALUES ('added', 'peer-added', '[]', "
                  "'user_added', 'user', '', '')");
  EXPECT_EQ(count(ok_json(h, "get_bootstrap_network_summary")), count(connected) + 1);
}

// The own devices list keeps its stored rows but shows this device's peer id as the node has it
// now. After each change (the node's peer id, a write through a command or on another
// connection, a lock and an unlock) the shell's first look leaves the call to the command, whose
// answer shows the change; the look then answers that text, and the command answers it again
// without reading the rows.
TEST(StoreReadCacheTest, TheOwnDevicesKeepTheirStoredRowsAndShowTheNodesPeerIdLive) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* shows;  // a part of the answer after it
    const char* gone;   // a part that the answer no longer has; none: not checked
  };
  const std::vector<Step> steps = {
      {"the first read", [] {}, R"("is_current":true)", nullptr},
      {"the node's peer id", [&] { h.port.node_.peer_id = "12D3KooWNodePeer"; }, "12D3KooWNodePeer",
       nullptr},
      {"another peer id", [&] { h.port.node_.peer_id = "12D3KooWOtherPeer"; }, "12D3KooWOtherPeer",
       "12D3KooWNodePeer"},
      {"a rename through the command",
       [&] { ASSERT_TRUE(h.call("rename_own_device", R"({"label":"Laptop"})").ok); }, R"("Laptop")",
       nullptr},
      {"a rename on another connection",
       [&] { write_elsewhere(h, "UPDATE local_device SET label = 'Desk' WHERE id = 1"); },
       R"("Desk")", R"("Laptop")"},
      {"the peer id gone", [&] { h.port.node_.peer_id.reset(); }, R"("Desk")", "12D3KooWOtherPeer"},
      {"a lock and an unlock",
       [&] {
         ASSERT_TRUE(h.call("lock_profile").ok);
         EXPECT_EQ(kept_answer(h, "list_own_devices"), std::nullopt) << "while locked";
         Answer locked = h.call("list_own_devices");
         EXPECT_FALSE(locked.ok) << locked.json;
         EXPECT_EQ(kept_answer(h, "list_own_devices"), std::nullopt) << "a refusal was kept";
         ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok);
       },
       R"("Desk")", nullptr},
  };
  StoreReadCache& cache = h.context.store_reads();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(kept_answer(h, "list_own_devices"), std::nullopt);
    const std::string now = ok_json(h, "list_own_devices");
    EXPECT_TRUE(contains(now, step.shows)) << now;
    if (step.gone != nullptr) {
      EXPECT_FALSE(contains(now, step.gone)) << now;
    }
    EXPECT_EQ(kept_answer(h, "list_own_devices"), now);
    const auto fills = cache.fills();
    EXPECT_EQ(ok_json(h, "list_own_devices"), now);
    EXPECT_EQ(cache.fills(), fills) << "an unchanged state was read again";
  }
}

// The own profile keeps its stored card, but its invite follows the node: a new listen address
// makes a new invite (signed again), the same state gives the same invite as the invite command.
TEST(StoreReadCacheTest, TheOwnProfilesInviteFollowsTheNodesAddresses) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  h.port.node_.peer_id = "12D3KooWNodePeer";
  h.port.node_.listen_addresses = {"/ip4/192.0.2.1/tcp/4001"};
  const auto invite_of = [](const std::string& answer) {
    const std::string key = R"("invite_string":")";
    const auto at = answer.find(key);
    return at == std::string::npos
               ? std::string()
               : answer.substr(at + key.size(),
                               answer.find('"', at + key.size()) - at - key.size());
  };
  const std::string first = invite_of(ok_json(h, "get_my_profile"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(invite_of(ok_json(h, "get_my_profile")), first);
  EXPECT_EQ(ok_json(h, "generate_invite_string"), "\"" + first + "\"");
  h.port.node_.listen_addresses = {"/ip4/198.51.100.7/tcp/4001"};
  const std::string moved = invite_of(ok_json(h, "get_my_profile"));
  EXPECT_NE(moved, first);
  EXPECT_EQ(ok_json(h, "generate_invite_string"), "\"" + moved + "\"");
  ASSERT_TRUE(h.call("rename_profile", R"({"displayName":"Alicia"})").ok);
  const std::string renamed = ok_json(h, "get_my_profile");
  EXPECT_TRUE(contains(renamed, R"("display_name":"Alicia")")) << renamed;
  EXPECT_NE(invite_of(renamed), moved);
}

// The own profile's whole answer is kept with the node's state it was made from: each change of
// the node (its peer id, listen addresses, relay reservations) or of the session answers anew,
// as the invite command and the node show them, and an unchanged state answers the same text
// without reading anything.
TEST(StoreReadCacheTest, TheOwnProfileAnswersAnewAfterEveryChangeOfTheNodeOrTheSession) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  // Two relays with peer ids an invite's route can carry.
  const auto relay_peer = [](std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return address::PeerId::from_public_key(
               address::PublicKey::from_ed25519(
                   crypto::Ed25519KeyPair::from_seed(seed).public_key()))
        .to_string();
  };
  // Without reservations the relay whose peer id sorts first is chosen: peer_a.
  std::string peer_a = relay_peer(1);
  std::string peer_b = relay_peer(2);
  if (peer_b < peer_a) {
    std::swap(peer_a, peer_b);
  }
  const std::string relay_a = "/ip4/198.51.100.1/tcp/4001/p2p/" + peer_a + "/p2p-circuit";
  const std::string relay_b = "/ip4/198.51.100.2/tcp/4001/p2p/" + peer_b + "/p2p-circuit";
  const auto reservation = [](const std::string& relay, const char* state) {
    NodeRelayReservation r;
    r.relay_peer_id = relay;
    r.state = state;
    return r;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* display_name;
  };
  const std::vector<Step> steps = {
      {"no peer id yet", [] {}, "Alice"},
      {"a peer id", [&] { h.port.node_.peer_id = "12D3KooWNodePeer"; }, "Alice"},
      {"a listen address", [&] { h.port.node_.listen_addresses = {"/ip4/192.0.2.1/tcp/4001"}; },
       "Alice"},
      {"two relayed addresses",
       [&] {
         h.port.node_.listen_addresses = {"/ip4/192.0.2.1/tcp/4001", relay_a, relay_b};
       },
       "Alice"},
      {"a reservation on the second relay",
       [&] { h.port.node_.relay_reservations = {reservation(peer_b, "active")}; }, "Alice"},
      {"the reservations turned round",
       [&] {
         h.port.node_.relay_reservations = {reservation(peer_a, "active"),
                                            reservation(peer_b, "failed")};
       },
       "Alice"},
      {"another peer id", [&] { h.port.node_.peer_id = "12D3KooWOtherPeer"; }, "Alice"},
      {"a rename", [&] { ASSERT_TRUE(h.call("rename_profile", R"({"displayName":"Alicia"})").ok); },
       "Alicia"},
      {"a lock and an unlock",
       [&] {
         ASSERT_EQ(h.call("lock_profile").json, "null");
         EXPECT_EQ(h.call("get_my_profile").json, error_json(core::AppErrorKind::ProfileLocked));
         ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok);
       },
       "Alicia"},
      {"the peer id gone", [&] { h.port.node_.peer_id.reset(); }, "Alicia"},
  };
  std::set<std::string> invites;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The shell's first look leaves the call to the command after each change, and answers
    // what the command answered once it has.
    EXPECT_EQ(kept_answer(h, "get_my_profile"), std::nullopt);
    const std::string answer = ok_json(h, "get_my_profile");
    EXPECT_EQ(kept_answer(h, "get_my_profile"), answer);
    const auto fills = h.context.store_reads().fills();
    EXPECT_EQ(ok_json(h, "get_my_profile"), answer);
    EXPECT_EQ(h.context.store_reads().fills(), fills) << "an unchanged state was read again";
    const boost::json::object mine = boost::json::parse(answer).as_object();
    EXPECT_EQ(mine.at("display_name").as_string(), step.display_name);
    EXPECT_EQ(mine.at("peer_id").as_string(), h.port.node_.peer_id.value_or(""));
    std::vector<std::string> listed;
    for (const auto& address : mine.at("listen_addresses").as_array()) {
      listed.emplace_back(address.as_string());
    }
    EXPECT_EQ(listed, h.port.node_.listen_addresses);
    const std::string invite(mine.at("invite_string").as_string());
    if (h.port.node_.peer_id) {
      EXPECT_EQ("\"" + invite + "\"", ok_json(h, "generate_invite_string"));
      invites.insert(invite);
    } else {
      EXPECT_EQ(invite, "");
    }
  }
  // Every change of what an invite carries made another invite; two steps bring back what an
  // earlier one carried (the first relay chosen again; after the unlock, the renamed profile on
  // the same node), so eight invites hold six texts.
  EXPECT_EQ(invites.size(), 6u);
}

// The profile list is kept by the registry file's stamp: every write of the file (through the
// commands, through the store's writer from elsewhere, an edit in place) and another active
// folder show at once, and the shell is offered the command at once only while the listing is
// current.
TEST(StoreReadCacheTest, TheProfileListFollowsEveryWriteOfTheRegistry) {
  ApiHarness h;
  const fs::path base = h.port.base_data_dir();
  const auto registry = [&] {
    auto read = storage::read_profile_registry(base);
    EXPECT_TRUE(read.has_value() && read->has_value());
    return **read;
  };
  // The listed names, and the id of the one shown active.
  const auto listing = [&] {
    std::vector<std::string> names;
    std::string active;
    const boost::json::value listed = boost::json::parse(ok_json(h, "list_local_profiles"));
    for (const auto& entry : listed.as_array()) {
      names.emplace_back(entry.at("display_name").as_string());
      if (entry.at("active").as_bool()) {
        active = std::string(entry.at("id").as_string());
      }
    }
    return std::make_pair(names, active);
  };
  const std::string first_id = registry().profiles.at(0).id;
  const std::string first_name = registry().profiles.at(0).display_name;
  const fs::path first_folder = h.port.active_profile_location();
  const fs::path second_folder = first_folder.parent_path() / "second-profile";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> names;
    std::string active;
  };
  const std::vector<Step> steps = {
      {"as created", [] {}, {first_name}, first_id},
      {"a name written by the store's writer",
       [&] {
         auto changed = registry();
         changed.profiles.at(0).display_name = "Renamed";
         ASSERT_TRUE(storage::write_profile_registry(base, changed).has_value());
       },
       {"Renamed"},
       first_id},
      {"a second profile written, then made active",
       [&] {
         auto changed = registry();
         storage::ProfileEntry second = changed.profiles.at(0);
         second.id = "second-profile";
         second.display_name = "Second";
         changed.profiles.push_back(second);
         ASSERT_TRUE(storage::write_profile_registry(base, changed).has_value());
         fs::create_directories(second_folder);
         ASSERT_TRUE(h.port.switch_active_profile(second_folder).has_value());
       },
       {"Renamed", "Second"},
       "second-profile"},
      {"the file edited in place",
       [&] {
         auto changed = registry();
         changed.profiles.at(0).display_name = "Edited in place, longer";
         const std::string text = storage::encode_profile_registry(changed);
         std::ofstream out(base / storage::kRegistryFileName, std::ios::trunc);
         out << text;
       },
       {"Edited in place, longer", "Second"},
       "second-profile"},
      {"the first profile active again",
       [&] { ASSERT_TRUE(h.port.switch_active_profile(first_folder).has_value()); },
       {"Edited in place, longer", "Second"},
       first_id},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The shell runs the command where it read the call only while the kept listing is current:
    // not after a change, and again once it was listed.
    EXPECT_FALSE(h.registry.answers_at_once(h.context, "list_local_profiles"));
    // Nor does its first look answer from the listing kept before the change.
    EXPECT_EQ(kept_answer(h, "list_local_profiles"), std::nullopt);
    for (int round = 0; round < 2; ++round) {
      auto [names, active] = listing();
      EXPECT_TRUE(h.registry.answers_at_once(h.context, "list_local_profiles"));
      EXPECT_EQ(kept_answer(h, "list_local_profiles"), ok_json(h, "list_local_profiles"));
      std::sort(names.begin(), names.end());
      std::vector<std::string> want = step.names;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names, want);
      EXPECT_EQ(active, step.active);
    }
  }
}

// The shell runs a FromStore command where it read the call only while its kept answer is
// current; after any change it goes the usual way and reads the database.
TEST(StoreReadCacheTest, ACommandIsOfferedToTheShellOnlyWhileItsKeptAnswerIsCurrent) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  struct Step {
    const char* what;
    std::function<void()> action;
    bool at_once;
  };
  const std::vector<Step> steps = {
      {"nothing read yet", [] {}, false},
      {"read once", [&] { ok_json(h, "get_ui_locale"); }, true},
      {"a write through a command", [&] { ok_json(h, "set_ui_locale", R"({"locale":"de"})"); },
       false},
      {"read again", [&] { EXPECT_EQ(ok_json(h, "get_ui_locale"), R"("de")"); }, true},
      {"another command's read", [&] { ok_json(h, "get_ui_prefs"); }, true},
      {"a write on another connection",
       [&] { write_elsewhere(h, "UPDATE app_meta SET value = 'pl' WHERE key = 'ui_locale'"); },
       false},
      {"read again", [&] { EXPECT_EQ(ok_json(h, "get_ui_locale"), R"("pl")"); }, true},
      {"lock", [&] { ASSERT_EQ(h.call("lock_profile").json, "null"); }, false},
      {"read while locked", [&] { EXPECT_EQ(ok_json(h, "get_ui_locale"), R"("pl")"); }, true},
      {"unlock",
       [&] { ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok); },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.action();
    EXPECT_EQ(h.registry.answers_at_once(h.context, "get_ui_locale"), step.at_once);
    // The shell's first look answers exactly when the kept answer is current, with it.
    const std::optional<std::string> kept = kept_answer(h, "get_ui_locale");
    EXPECT_EQ(kept.has_value(), step.at_once);
    if (kept) {
      EXPECT_EQ(*kept, ok_json(h, "get_ui_locale"));
    }
  }
  EXPECT_FALSE(h.registry.answers_at_once(h.context, "list_proxies"));  // needs the session
  EXPECT_TRUE(h.registry.answers_at_once(h.context, "get_version_info"));
  EXPECT_FALSE(h.registry.answers_at_once(h.context, "list_chats"));
  // What keeps nothing of its whole answer is left to the dispatch: answered from memory, a
  // stored part with live state (its rows' ages), a task for the pool, an unknown name.
  ok_json(h, "list_pending_outbox_per_peer");
  for (const char* command :
       {"get_version_info", "list_pending_outbox_per_peer", "list_chats", "no_such_name"}) {
    EXPECT_EQ(kept_answer(h, command), std::nullopt) << command;
  }
}

// A database file replaced without a commit of this process (a copy put in its place) is not
// answered from what was kept of the file before: the look compares the file's device and inode.
TEST(StoreReadCacheTest, AReplacedDatabaseFileIsNotAnsweredFromTheOldOne) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  const std::string first = ok_json(h, "get_ui_locale");
  ASSERT_EQ(kept_answer(h, "get_ui_locale"), first);
  const fs::path file = h.port.active_profile_location() / storage::kDatabaseFileName;
  const fs::path original = file.string() + ".original";
  fs::copy_file(file, original);
  fs::rename(file, file.string() + ".moved");
  fs::copy_file(original, file);
  EXPECT_EQ(kept_answer(h, "get_ui_locale"), std::nullopt) << "a replaced file";
  fs::remove(file);
  EXPECT_EQ(kept_answer(h, "get_ui_locale"), std::nullopt) << "a deleted file";
  // The file it was read from, back in its place, is the same file again.
  fs::rename(file.string() + ".moved", file);
  EXPECT_EQ(kept_answer(h, "get_ui_locale"), first);
}

// What a read brings after a lock or a new session began is not kept: it was read under the
// session before.
TEST(StoreReadCacheTest, AValueReadBeforeAnInvalidateIsNotKept) {
  ApiHarness h;
  ASSERT_TRUE(h.call("init_profile", kCreateAlice).ok);
  ASSERT_TRUE(h.call("get_ui_locale").ok);  // a pooled connection now follows the file
  StoreReadCache& cache = h.context.store_reads();
  auto key = current_store_key(h.context);
  ASSERT_TRUE(key.has_value());
  cache.invalidate();
  cache.store<std::string>("slot", *key, "read under the session before");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find<std::string>("slot", *key), nullptr);
  auto fresh = current_store_key(h.context);
  ASSERT_TRUE(fresh.has_value());
  cache.store<std::string>("slot", *fresh, "read now");
  ASSERT_NE(cache.find<std::string>("slot", *fresh), nullptr);
  EXPECT_EQ(*cache.find<std::string>("slot", *fresh), "read now");
  EXPECT_EQ(cache.find<std::string>("slot", *key), nullptr);
}

}  // namespace
}  // namespace halvo::api
