// The profile lifecycle through the registry, on real SQLite profile stores in a temporary
// data folder: create, list, lock, unlock (wrong, duress, right), duress password, delete,
// app status, and a lock that comes while an unlock is running.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.h"
#include "api/commands/app_info.h"
#include "storage/profile_registry.h"

namespace halvo::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::Answer;
using test::ApiHarness;
using test::error_json;

constexpr const char* kCreate =
    R"({"displayName":"Alice","masterPassword":"correct horse","uiLocale":"de"})";

json::value parsed(const Answer& answer) {
  return json::parse(answer.json);
}

std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) {
    keys.emplace_back(member.key());
  }
  return keys;
}

std::string active_id(ApiHarness& h) {
  return h.port.active_profile_location().filename().string();
}

TEST(ProfileCommandsTest, CreateLockUnlockAndTheErrorObjectsThePageSees) {
  ApiHarness h;
  std::string first = active_id(h);

  Answer created = h.call("create_local_profile", kCreate);
  ASSERT_TRUE(created.ok) << created.json;
  json::object view = parsed(created).as_object();
  EXPECT_EQ(view.at("display_name").as_string(), "Alice");
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"display_name", "public_id", "peer_id",
                                                     "public_key", "fingerprint", "invite_string",
                                                     "listen_addresses", "profile_extensions"}));
  std::string second = active_id(h);
  EXPECT_NE(second, first);
  EXPECT_TRUE(h.port.session().has_value());

  // A second creation while unlocked is refused and registers nothing.
  Answer refused = h.call("create_local_profile", kCreate);
  EXPECT_EQ(refused.json, error_json(core::AppErrorKind::ProfileSwitchRequiresLock));

  Answer listed = h.call("list_local_profiles");
  ASSERT_TRUE(listed.ok);
  json::array profiles = parsed(listed).as_array();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].at("id").as_string(), second);  // used last, listed first
  EXPECT_TRUE(profiles[0].at("active").as_bool());
  EXPECT_TRUE(profiles[0].as_object().contains("fingerprint"));
  EXPECT_FALSE(profiles[1].at("active").as_bool());
  // A profile not unlocked in this folder yet: both members are there, as null.
  EXPECT_TRUE(profiles[1].at("fingerprint").is_null());
  EXPECT_TRUE(profiles[1].at("last_used_at").is_null());

  const std::size_t withdrawn = h.port.bridge_withdrawals().size();
  EXPECT_EQ(h.call("lock_profile").json, "null");
  EXPECT_EQ(h.call("lock_profile").json, "null");  // locking a locked profile is fine
  EXPECT_FALSE(h.port.session().has_value());
  // Each lock asks the node to withdraw its bridge registrations once the session is gone, so
  // no bridge step can register again in between.
  const std::vector<bool> withdrawals = h.port.bridge_withdrawals();
  ASSERT_EQ(withdrawals.size(), withdrawn + 2);
  EXPECT_FALSE(withdrawals[withdrawn]);
  EXPECT_FALSE(withdrawals[withdrawn + 1]);
  EXPECT_EQ(h.call("get_my_profile").json, error_json(core::AppErrorKind::ProfileLocked));

  Answer wrong = h.call("unlock_profile", R"({"masterPassword":"wrong"})");
  EXPECT_EQ(wrong.json, R"({"code":"wrong_password","message":"wrong password"})");
  Answer right = h.call("unlock_local_profile",
                        R"({"profileId":")" + second + R"(","masterPassword":"correct horse"})");
  ASSERT_TRUE(right.ok) << right.json;
  EXPECT_EQ(parsed(right).at("fingerprint"), view.at("fingerprint"));
  Answer mine = h.call("get_my_profile");
  EXPECT_EQ(parsed(mine).at("public_key"), view.at("public_key"));
}

TEST(ProfileCommandsTest, DuressPasswordIsRecognisedAtUnlockAndCanBeCleared) {
  ApiHarness h;
  ASSERT_TRUE(h.call("create_local_profile", kCreate).ok);
  EXPECT_EQ(h.call("set_duress_password", R"({"masterPassword":"correct horse",
                                               "duressPassword":""})")
                .json,
            error_json(core::AppErrorKind::WeakPassword));
  EXPECT_EQ(h.call("set_duress_password", R"({"masterPassword":"correct horse",
                                               "duressPassword":"correct horse"})")
                .json,
            error_json(core::AppErrorKind::DuressPasswordMatchesMaster));
  EXPECT_EQ(h.call("set_duress_password", R"({"masterPassword":"nope",
                                               "duressPassword":"panic"})")
                .json,
            error_json(core::AppErrorKind::WrongPassword));
  ASSERT_EQ(h.call("set_duress_password", R"({"masterPassword":"correct horse",
                                               "duressPassword":"panic"})")
                .json,
            "null");
  ASSERT_EQ(h.call("lock_profile").json, "null");
  EXPECT_EQ(h.call("set_duress_password", R"({"masterPassword":"correct horse",
                                               "duressPassword":"panic"})")
                .json,
            error_json(core::AppErrorKind::ProfileLocked));
  EXPECT_EQ(h.call("unlock_profile", R"({"masterPassword":"panic"})").json,
            error_json(core::AppErrorKind::DuressPasswordTriggered));
  EXPECT_FALSE(h.port.session().has_value());

  ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok);
  EXPECT_EQ(h.call("clear_duress_password", R"({"masterPassword":"correct horse"})").json, "null");
  ASSERT_EQ(h.call("lock_profile").json, "null");
  EXPECT_EQ(h.call("unlock_profile", R"({"masterPassword":"panic"})").json,
            error_json(core::AppErrorKind::WrongPassword));
}

TEST(ProfileCommandsTest, TheDuressPasswordTurnsTheProfileIntoAFreshDecoy) {
  ApiHarness h;
  Answer created = h.call("init_profile", kCreate);
  ASSERT_TRUE(created.ok);
  fs::path folder = h.port.active_profile_location();
  {
    std::ofstream key(folder / "libp2p_identity.key");
    key << "node key";
    std::ofstream secret(folder / "attachments-note.bin");
    secret << "private";
  }
  fs::create_directories(folder / "attachments/a1");
  std::ofstream(folder / "attachments/a1/blob.enc") << "sealed";
  ASSERT_EQ(h.call("set_duress_password", R"({"masterPassword":"correct horse",
                                               "duressPassword":"panic"})")
                .json,
            "null");
  EXPECT_EQ(h.call("transform_to_decoy_profile", R"({"duressPassword":""})").json,
            error_json(core::AppErrorKind::WeakPassword));
  ASSERT_TRUE(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").ok);
  // A wrong duress password changes nothing but still locks.
  EXPECT_EQ(h.call("transform_to_decoy_profile", R"({"duressPassword":"nope"})").json,
            error_json(core::AppErrorKind::WrongPassword));
  EXPECT_FALSE(h.port.session().has_value());
  EXPECT_TRUE(fs::exists(folder / "attachments/a1/blob.enc"));

  // Second names for the database and an attachment, outside the profile folder.
  const fs::path outside = h.port.base_data_dir() / "links";
  fs::create_directories(outside);
  std::vector<std::pair<fs::path, std::uintmax_t>> links;
  for (const char* name : {"halvo.sqlite3", "attachments/a1/blob.enc"}) {
    const fs::path link = outside / fs::path(name).filename();
    fs::create_hard_link(folder / name, link);
    links.emplace_back(link, fs::file_size(link));
    ASSERT_GT(links.back().second, 0U) << name;
  }

  Answer decoy = h.call("transform_to_decoy_profile", R"({"duressPassword":"panic"})");
  ASSERT_TRUE(decoy.ok) << decoy.json;
  EXPECT_EQ(parsed(decoy).at("display_name").as_string(), "Alice");
  EXPECT_NE(parsed(decoy).at("fingerprint"), parsed(created).at("fingerprint"));
  EXPECT_TRUE(h.port.session().has_value());
  EXPECT_FALSE(fs::exists(folder / "attachments"));
  EXPECT_FALSE(fs::exists(folder / "attachments-note.bin"));
  // What a copy of the old files still names (a hard link taken before) reads as zeros now,
  // at its old length: the wipe overwrote the bytes before it removed the names.
  for (const auto& [link, size] : links) {
    SCOPED_TRACE(link.string());
    std::ifstream in(link, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  }
  std::ifstream key(folder / "libp2p_identity.key");
  std::string kept((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "node key");

  ASSERT_EQ(h.call("lock_profile").json, "null");
  EXPECT_EQ(h.call("unlock_profile", R"({"masterPassword":"correct horse"})").json,
            error_json(core::AppErrorKind::WrongPassword));
  Answer again = h.call("unlock_profile", R"({"masterPassword":"panic"})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(parsed(again).at("fingerprint"), parsed(decoy).at("fingerprint"));
}

TEST(ProfileCommandsTest, DeleteTakesARegistryIdAndThePasswordOrAnUnlockedSession) {
  ApiHarness h;
  std::string first = active_id(h);
  ASSERT_TRUE(h.call("init_profile", kCreate).ok);  // the first profile gets an identity
  ASSERT_EQ(h.call("lock_profile").json, "null");
  ASSERT_TRUE(h.call("create_local_profile",
                     R"({"displayName":"Bob","masterPassword":"bob pw","uiLocale":"en"})")
                  .ok);
  std::string second = active_id(h);
  ASSERT_EQ(h.call("lock_profile").json, "null");
  auto del = [&](const std::string& id, const std::string& extra = "") {
    return h.call("delete_local_profile", R"({"profileId":")" + id + "\"" + extra + "}").json;
  };
  const std::string active_refusal =
      R"({"code":"internal","message":"cannot delete the active profile"})";
  EXPECT_EQ(del(second), active_refusal);
  EXPECT_EQ(del("../" + first), error_json(core::AppErrorKind::LocalProfileNotFound));
  EXPECT_EQ(del("0f8fad5b-d9cb-469f-a165-70867728950e"),
            error_json(core::AppErrorKind::LocalProfileNotFound));
  // Locked: the profile's own password is needed.
  EXPECT_EQ(del(first), error_json(core::AppErrorKind::ProfileLocked));
  EXPECT_EQ(del(first, R"(,"masterPassword":"bob pw")"),
            error_json(core::AppErrorKind::WrongPassword));
  fs::path first_folder = h.base / "profiles" / first;
  EXPECT_TRUE(fs::exists(first_folder));
  EXPECT_EQ(del(first, R"(,"masterPassword":"correct horse")"), "null");
  EXPECT_FALSE(fs::exists(first_folder));
  auto registry = storage::read_profile_registry(h.base);
  ASSERT_TRUE(registry && *registry);
  ASSERT_EQ((*registry)->profiles.size(), 1u);
  EXPECT_EQ((*registry)->profiles[0].id, second);
}

TEST(ProfileCommandsTest, DeleteWithAnUnlockedSessionNeedsNoPasswordAndAMissingFolderIsFine) {
  ApiHarness h;
  std::string first = active_id(h);
  ASSERT_TRUE(h.call("create_local_profile", kCreate).ok);  // unlocked, active: the second
  fs::remove_all(h.base / "profiles" / first);
  EXPECT_EQ(h.call("delete_local_profile", R"({"profileId":")" + first + R"("})").json, "null");
  EXPECT_EQ(parsed(h.call("list_local_profiles")).as_array().size(), 1u);
}

TEST(ProfileCommandsTest, RenameTrimsStoresAndAnswersTheNewName) {
  ApiHarness h;
  EXPECT_EQ(h.call("rename_profile", R"({"displayName":"Bob"})").json,
            error_json(core::AppErrorKind::ProfileLocked));
  ASSERT_TRUE(h.call("init_profile", kCreate).ok);
  EXPECT_EQ(h.call("rename_profile", R"({"displayName":"   "})").json,
            R"({"code":"invalid_profile_extensions","message":"invalid profile card"})");
  Answer renamed = h.call("rename_profile", R"({"displayName":"  Bob  "})");
  ASSERT_TRUE(renamed.ok) << renamed.json;
  EXPECT_EQ(parsed(renamed).at("display_name").as_string(), "Bob");
  EXPECT_EQ(parsed(h.call("get_my_profile")).at("display_name").as_string(), "Bob");
  ASSERT_EQ(h.call("lock_profile").json, "null");
  Answer unlocked = h.call("unlock_profile", R"({"masterPassword":"correct horse"})");
  EXPECT_EQ(parsed(unlocked).at("display_name").as_string(), "Bob");
}

TEST(ProfileCommandsTest, MarkActiveChangesOnlyTheRegistry) {
  ApiHarness h;
  std::string first = active_id(h);
  ASSERT_TRUE(h.call("create_local_profile", kCreate).ok);
  EXPECT_EQ(h.call("mark_active_local_profile", R"({"profileId":")" + first + R"("})").json,
            "null");
  auto registry = storage::read_profile_registry(h.base);
  EXPECT_EQ((*registry)->active_profile_id, first);
  EXPECT_NE(active_id(h), first);
}

TEST(ProfileCommandsTest, ALockDuringAnUnlockIsNotOverwrittenByTheUnlockFinishing) {
  ApiHarness h;
  std::uint64_t before = h.context.lock_generation();
  h.context.lock();
  auto location = h.port.active_profile_location();
  auto db = storage::open_db(location);
  ASSERT_TRUE(db);
  auto session = storage::create_identity(*db, "Alice", "pw");
  ASSERT_TRUE(session);
  EXPECT_FALSE(h.context.install_session(session->clone(), before));
  EXPECT_FALSE(h.port.session().has_value());
  EXPECT_TRUE(h.context.install_session(session->clone(), h.context.lock_generation()));
  EXPECT_TRUE(h.port.session().has_value());
}

TEST(AppStatusTest, LockedUninitialisedThenUnlockedWithItsName) {
  ApiHarness h;
  Answer fresh = h.call("get_app_status");
  ASSERT_TRUE(fresh.ok) << fresh.json;
  json::object status = parsed(fresh).as_object();
  EXPECT_EQ(keys_of(status).size(), 25u);
  EXPECT_FALSE(status.at("initialized").as_bool());
  EXPECT_TRUE(status.at("locked").as_bool());
  EXPECT_TRUE(status.at("profile_display_name").is_null());
  EXPECT_EQ(status.at("connect_policy").as_string(), "standard");
  EXPECT_EQ(status.at("proxy").at("health").as_string(), "off");

  ASSERT_TRUE(h.call("init_profile", kCreate).ok);
  json::value unlocked = parsed(h.call("get_app_status"));
  EXPECT_TRUE(unlocked.at("initialized").as_bool());
  EXPECT_FALSE(unlocked.at("locked").as_bool());
  EXPECT_EQ(unlocked.at("profile_display_name").as_string(), "Alice");
  ASSERT_EQ(h.call("lock_profile").json, "null");
  json::value locked = parsed(h.call("get_app_status"));
  EXPECT_TRUE(locked.at("locked").as_bool());
  EXPECT_EQ(locked.at("profile_display_name").as_string(), "Alice");  // the stored hint
}

// The node's state and transports come from the node: one that ended, or never started because
// its key file could not be read, is not "running", and only transports it listens on are named.
TEST(AppStatusTest, NodeStatusAndTransportsFollowTheNodeAndItsListeners) {
  ApiHarness h;
  const std::string circuit = "/ip4/203.0.113.9/udp/443/quic-v1/p2p/relay/p2p-circuit/p2p/me";
  struct Case {
    const char* what;
    bool running;
    std::vector<std::string> listening;
    const char* status;
    const char* transports;
  };
  const std::vector<Case> cases = {
      {"no node", false, {}, "stopped", "[]"},
      {"ended node keeps its last addresses",
       false,
       {"/ip4/192.0.2.1/tcp/4001"},
       "stopped",
       R"(["tcp"])"},
      {"tcp only",
       true,
       {"/ip4/192.0.2.1/tcp/4001", "/ip6/::1/tcp/4001/ws"},
       "running",
       R"(["tcp"])"},
      {"quic only, a circuit through a tcp relay",
       true,
       {"/ip4/192.0.2.1/udp/4001/quic-v1", "/ip4/203.0.113.9/tcp/443/p2p/r/p2p-circuit"},
       "running",
       R"(["quic"])"},
      {"both",
       true,
       {"/ip4/192.0.2.1/udp/4001/quic-v1", "/ip4/192.0.2.1/tcp/4001", circuit},
       "running",
       R"(["tcp","quic"])"},
      {"running, not yet listening", true, {}, "running", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.port.node_.running = c.running;
    h.port.node_.listen_addresses = c.listening;
    Answer answer = h.call("get_app_status");
    ASSERT_TRUE(answer.ok) << answer.json;
    json::value status = parsed(answer);
    EXPECT_EQ(status.at("p2p_node_status").as_string(), c.status);
    EXPECT_EQ(status.at("transport_protocols"), json::parse(c.transports));
  }
}

TEST(AppInfoTest, VersionStartupWindowMediaServerAndQuit) {
  ApiHarness h;
  EXPECT_EQ(h.call("get_version_info").json, version_info_json());
  EXPECT_EQ(keys_of(parsed(h.call("get_version_info")).as_object()),
            (std::vector<std::string>{"app_version", "protocol_version", "message_envelope_version",
                                      "backup_format_version", "database_schema_version",
                                      "crypto_suite_version", "debug_build"}));
  EXPECT_EQ(h.call("should_show_main_window_on_startup").json, "true");
  h.port.autostart = true;
  EXPECT_EQ(h.call("should_show_main_window_on_startup").json, "false");
  EXPECT_EQ(h.call("get_media_server_info").json, "null");
  h.port.media = std::make_pair(std::uint16_t{41234}, std::string("tok\"en"));
  EXPECT_EQ(h.call("get_media_server_info").json, R"({"port":41234,"token":"tok\"en"})");
  EXPECT_EQ(h.call("quit_app").json, "null");
  EXPECT_EQ(h.port.quits, 1);
}

}  // namespace
}  // namespace halvo::api
