// Restoring a direct chat from the user's other devices, through the registry on a real profile
// store: which devices are asked and in what order, what a device that cannot be reached does to
// the counts, the progress and inbox events, and the refusals.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/main_road_fixture.h"
#include "storage/db.h"
#include "storage/devices.h"
#include "storage/local_device.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::events_named;
using test::Party;
using test::test_peer_id;

// One row to seed into the device list. Rows that leave out the last member are active, so only a
// disabled device has to spell out its status.
struct OwnDevice {
  std::string device_id;
  std::string peer_id;
  std::string seen_at;
  std::string status = "active";
};

// Records the devices in Bob's device list for his own account.
void add_own_devices(Party& party, const std::vector<OwnDevice>& devices) {
  // The ASSERT_* macros need a function returning void, and a failure here leaves only this
  // helper, not the test that called it.
  auto db = storage::open_db(party.h.port.active_profile_location());
  ASSERT_TRUE(db);
  for (const auto& device : devices) {
    records::DeviceDescriptor descriptor;
    descriptor.version = 2;
    descriptor.account_id = party.public_key;
    descriptor.device_id = device.device_id;
    descriptor.device_signing_public_key = "key-" + device.device_id;
    descriptor.device_peer_id = device.peer_id;
    // One time serves as both the issue time and the seen time handed to the upsert, so a test
    // sets the asking order through seen_at alone.
    descriptor.issued_at = device.seen_at;
    descriptor.expires_at = "2099-01-01T00:00:00+00:00";
    descriptor.registry_epoch = 1;
    ASSERT_TRUE(storage::upsert_account_device(*db, descriptor, device.seen_at));
    // The upsert is given no status, so any other status is written straight to the row
    // afterwards.
    if (device.status != "active") {
      ASSERT_TRUE(db->execute("UPDATE account_devices SET status = ?1 WHERE device_id = ?2",
                              {device.status, device.device_id}));
    }
  }
}

// Reads the id that the profile store holds for this device. It returns a value, so it checks with
// EXPECT_TRUE, and a store without a local device yields an empty string along with the failure.
std::string local_device_id(Party& party) {
  auto db = storage::open_db(party.h.port.active_profile_location());
  EXPECT_TRUE(db);
  auto local = storage::get_local_device(*db);
  EXPECT_TRUE(local && *local);
  return (local && *local) ? (*local)->device_id : std::string();
}

// Bob's direct chat with Alice, made from her invite.
std::string chat_with(Party& bob, Party& alice) {
  // The new contact's local_id is what create_direct_chat takes as contactId. No verify_contact
  // call is made: restoring from one's own devices succeeds in the tests below without it.
  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  json::value contact =
      bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  return std::string(bob.ok("create_direct_chat",
                            body({{"contactId", std::string(contact.at("local_id").as_string())}}))
                         .at("id")
                         .as_string());
}

TEST(ChatRestoreTest, AsksEveryOtherActiveDeviceInTurnAndSkipsTheUnreachable) {
  Party alice("Alice", 31);
  Party bob("Bob", 32);
  std::string chat = chat_with(bob, alice);
  const std::string reachable = test_peer_id(40);
  const std::string offline = test_peer_id(41);
  const std::string also_reachable = test_peer_id(42);
  const std::string disabled = test_peer_id(43);
  // The rows are deliberately not in order of seen_at: dev-b (08:00) is recorded before dev-a
  // (08:30). The own device (09:00) and dev-off (08:45) are the newest, so they would head the
  // list if they were not left out.
  add_own_devices(bob, {{local_device_id(bob), bob.peer_id, "2026-05-01T09:00:00+00:00"},
                        {"dev-b", offline, "2026-05-01T08:00:00+00:00"},
                        {"dev-a", reachable, "2026-05-01T08:30:00+00:00"},
                        {"dev-bad", "not a peer id", "2026-05-01T07:30:00+00:00"},
                        {"dev-c", also_reachable, "2026-05-01T07:00:00+00:00"},
                        {"dev-off", disabled, "2026-05-01T08:45:00+00:00", "disabled_local"}});
  // Plays the other devices. The counts are applied, duplicate and deferred, in that order; a peer
  // that matches neither branch, here the offline one, fails as unreachable.
  bob.h.port.device_pull = [&](const address::PeerId& peer) -> core::Result<DevicePullCounts> {
    if (peer.to_string() == reachable) {
      return DevicePullCounts{3, 1, 0};
    }
    if (peer.to_string() == also_reachable) {
      return DevicePullCounts{2, 0, 4};
    }
    return core::fail(core::AppErrorKind::PeerNotReachable);
  };

  json::value result = bob.ok("restore_chat_history", body({{"chatId", chat}}));
  // Tried are dev-a, dev-b, dev-bad and dev-c. The two that answer add up: applied 3 + 2 = 5,
  // duplicate 1 + 0 = 1, deferred 0 + 4 = 4. A failure in the middle does not stop the later
  // devices.
  EXPECT_EQ(json::serialize(result),
            R"({"devices_tried":4,"devices_reached":2,"applied":5,"duplicate":1,"deferred":4})");

  // Newest seen first; the own device and the disabled one are never asked, and the device
  // whose peer id does not parse is counted as tried without a request.
  std::vector<std::string> expected_pulls;
  for (const auto& peer : {reachable, offline, also_reachable}) {
    expected_pulls.push_back("pull " + peer + " " + alice.public_key + " " + local_device_id(bob));
  }
  EXPECT_EQ(bob.h.port.node_calls(), expected_pulls);

  std::vector<std::string> progress;
  // One event for each device tried, counted from 1, including dev-bad, which gets no request.
  for (int i = 1; i <= 4; ++i) {
    progress.push_back(R"({"chat_id":")" + chat + R"(","current":)" + std::to_string(i) +
                       R"(,"phase":"own_devices","total":4})");
  }
  EXPECT_EQ(events_named(bob, "chat-restore-progress"), progress);
  // Two devices applied events, yet the inbox event is raised once for the whole run and names no
  // single message.
  EXPECT_EQ(events_named(bob, "inbox-changed"),
            (std::vector<std::string>{R"({"chatId":")" + chat + R"(","messageId":null})"}));
}

TEST(ChatRestoreTest, NothingAppliedRaisesNoInboxEvent) {
  Party alice("Alice", 33);
  Party bob("Bob", 34);
  std::string chat = chat_with(bob, alice);
  add_own_devices(bob, {{"dev-a", test_peer_id(44), "2026-05-01T08:00:00+00:00"},
                        {"dev-b", test_peer_id(45), "2026-05-01T07:00:00+00:00"}});
  // Both devices answer, but with known events only, so the duplicates sum to 6 + 6 = 12. The
  // inbox event hangs on something being applied, not on a device being reached.
  bob.h.port.device_pull = [](const address::PeerId&) -> core::Result<DevicePullCounts> {
    return DevicePullCounts{0, 6, 0};
  };
  EXPECT_EQ(json::serialize(bob.ok("restore_chat_history", body({{"chatId", chat}}))),
            R"({"devices_tried":2,"devices_reached":2,"applied":0,"duplicate":12,"deferred":0})");
  EXPECT_TRUE(events_named(bob, "inbox-changed").empty());
  EXPECT_EQ(events_named(bob, "chat-restore-progress").size(), 2u);

  // With every device out of reach the command still succeeds, with nothing reached.
  bob.h.port.device_pull = nullptr;
  EXPECT_EQ(json::serialize(bob.ok("restore_chat_history", body({{"chatId", chat}}))),
            R"({"devices_tried":2,"devices_reached":0,"applied":0,"duplicate":0,"deferred":0})");
}

// The rows share one Bob and run in order, so each setup builds on the state left by those before
// it. Moving a row can change its answer.
TEST(ChatRestoreTest, Refusals) {
  Party alice("Alice", 35);
  Party bob("Bob", 36);
  std::string chat = chat_with(bob, alice);

  struct Row {
    std::string what;
    // Runs just before the row's call; its changes are not undone afterwards.
    std::function<void()> setup;
    std::string chat_id;
    std::string answer;
  };
  const std::string no_devices = R"({"code":"internal","message":"no_paired_devices"})";
  const std::string direct_only = R"({"code":"internal","message":"restore_direct_chats_only"})";
  std::vector<Row> rows = {
      {"unknown chat", [] {}, "no-such-chat", direct_only},
      {"only this device",
       [&] {
         add_own_devices(bob, {{local_device_id(bob), bob.peer_id, "2026-05-01T09:00:00+00:00"}});
       },
       chat, no_devices},
      {"the other device disabled",
       [&] {
         // Bob's own active device is still recorded from the row before, so neither it nor a
         // disabled one counts as a device to ask.
         add_own_devices(
             bob, {{"dev-off", test_peer_id(46), "2026-05-01T08:00:00+00:00", "disabled_local"}});
       },
       chat, no_devices},
      {"no node peer id",
       [&] {
         // An active device is added first; otherwise the answer would still be no_paired_devices
         // and the absent peer id would not show.
         add_own_devices(bob, {{"dev-a", test_peer_id(47), "2026-05-01T07:00:00+00:00"}});
         bob.h.port.node_.peer_id.reset();
       },
       chat, test::error_json(core::AppErrorKind::IllegalState)},
      {"locked", [&] { bob.h.port.lock(); }, chat,
       test::error_json(core::AppErrorKind::ProfileLocked)},
  };
  for (const auto& row : rows) {
    row.setup();
    test::Answer answer = bob.call("restore_chat_history", body({{"chatId", row.chat_id}}));
    EXPECT_FALSE(answer.ok) << row.what;
    EXPECT_EQ(answer.json, row.answer) << row.what;
  }
  // Checked once after all the rows: no refusal got as far as a request to a device or a progress
  // event.
  EXPECT_TRUE(bob.h.port.node_calls().empty());
  EXPECT_TRUE(events_named(bob, "chat-restore-progress").empty());
}

}  // namespace
}  // namespace halvo::api
