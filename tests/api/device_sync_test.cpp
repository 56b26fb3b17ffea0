// The own-device sync commands through the registry on a real profile store: a manual sync
// pulls the chosen device's pages, merges them and pushes this device's journal, counting each
// side; a second run applies nothing anew; the refusals; and the sync mode setting.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/main_road_fixture.h"
#include "records/sync_event.h"
#include "storage/db.h"
#include "storage/devices.h"

namespace halvo::api {
namespace {

namespace json = boost::json;
using test::body;
using test::events_named;
using test::Party;
using test::test_peer_id;

// A Party with a device row in its profile runs sync_own_device, while a function set on the
// port's device_sync plays the other device and picks its answers. The tests then compare the
// command's counts or error with the calls and events the port recorded. This helper must run
// before the sync that names the device. It writes the descriptor under the party's own account
// key and sets the status by a separate UPDATE, as the upsert is given none. The peer id is stored
// as it comes, which lets a test plant one that cannot be parsed.
void add_own_device(Party& party, const std::string& device_id, const std::string& peer_id,
                    const std::string& status = "active") {
  auto db = storage::open_db(party.h.port.active_profile_location());
  ASSERT_TRUE(db);
  records::DeviceDescriptor descriptor;
  descriptor.version = 2;
  descriptor.account_id = party.public_key;
  descriptor.device_id = device_id;
  descriptor.device_signing_public_key = "key-" + device_id;
  descriptor.device_peer_id = peer_id;
  descriptor.issued_at = "2026-05-01T08:00:00+00:00";
  descriptor.expires_at = "2099-01-01T00:00:00+00:00";
  descriptor.registry_epoch = 1;
  ASSERT_TRUE(storage::upsert_account_device(*db, descriptor, "2026-05-01T08:00:00+00:00"));
  ASSERT_TRUE(db->execute("UPDATE account_devices SET status = ?1 WHERE device_id = ?2",
                          {status, device_id}));
}

// Messages the user sent to `to` from the other device, as its journal holds them.
std::vector<storage::SyncJournalEvent> sent_from_other_device(const std::string& to, int count) {
  std::vector<storage::SyncJournalEvent> events;
  // count has to stay below 10: the number is appended to a fixed "0" in the time and to seven
  // zeros in the last field, so a 10 would give the malformed second "010" and a longer field.
  for (int i = 1; i <= count; ++i) {
    records::CanonicalMessageEvent m;
    m.message_id = "other-" + std::to_string(i);
    m.conversation_key = to;
    m.text = "from my laptop " + std::to_string(i);
    m.created_at = "2026-05-01T08:00:0" + std::to_string(i) + "+00:00";
    // The number serves as the event's sequence and also ends its last field. The part before the
    // colon is the same for every event, so that field differs by its ending alone.
    events.push_back({"dev-a", i, to, "message_out", m.message_id, *m.serialize(),
                      "00000000000003e8:0000000" + std::to_string(i)});
  }
  return events;
}

TEST(DeviceSyncCommands, AManualSyncPullsMergesAndPushesEachEventOnce) {
  Party alice("Alice", 51);
  Party bob("Bob", 52);
  std::string invite = alice.ok("generate_invite_string").as_string().c_str();
  // The pulled messages use Alice's public key as their conversation key, so Bob takes her as a
  // contact first and they belong to a conversation he knows.
  bob.ok("add_contact", body({{"inviteString", invite}, {"displayName", ""}}));
  const std::string laptop = test_peer_id(53);
  add_own_device(bob, "dev-a", laptop);

  const auto journal = sent_from_other_device(alice.public_key, 2);
  std::size_t pushed = 0;
  // One function answers both halves of the sync. It captures journal and pushed by reference, so
  // a repeated run pulls the same events again and pushed adds up over all pushes.
  bob.h.port.device_sync =
      [&](const p2p::DeviceSyncRequest& request) -> core::Result<p2p::DeviceSyncResponse> {
    if (const auto* pull = std::get_if<p2p::DeviceSyncPull>(&request.value)) {
      EXPECT_EQ(pull->descriptor.account_id, bob.public_key);
      // A page is limited to 200 events and 262144 bytes (256 KiB). With no conversation key the
      // pull is not narrowed to one conversation.
      EXPECT_EQ(pull->max_events, 200u);
      EXPECT_EQ(pull->max_bytes, 262144u);
      EXPECT_FALSE(pull->conversation_key);
      // With false beside the events, the sync asks for no further page and goes on to the push,
      // as the call list below shows.
      return p2p::DeviceSyncResponse{p2p::DeviceSyncBatch{journal, false}};
    }
    // Whatever is not a pull must be a push here; std::get throws on any other alternative.
    const auto& push = std::get<p2p::DeviceSyncPush>(request.value);
    pushed += push.events.size();
    return p2p::DeviceSyncResponse{
        p2p::DeviceSyncPushAck{static_cast<std::uint32_t>(push.events.size()), 0, 0}};
  };

  json::value first = bob.ok("sync_own_device", body({{"deviceId", "dev-a"}}));
  // Bob's journal now holds the two messages it stored, and they go back in one push.
  EXPECT_EQ(pushed, 2u);
  // The pulled counts come from Bob's own merge, the pushed ones from the acknowledgement, which
  // reports every event it received as applied.
  EXPECT_EQ(json::serialize(first),
            R"({"pulled_applied":2,"pulled_duplicate":0,"pulled_deferred":0,)"
            R"("pushed_applied":2,"pushed_duplicate":0,"pushed_deferred":0})");
  // Two stored messages are announced by a single event, which names neither a chat nor a message.
  EXPECT_EQ(events_named(bob, "inbox-changed"),
            (std::vector<std::string>{R"({"chatId":null,"messageId":null})"}));
  // The whole list is compared, so an extra call would fail too. The pull has to come first: what
  // is pushed here are the events it has just stored.
  EXPECT_EQ(bob.h.port.node_calls(), (std::vector<std::string>{"device-sync " + laptop + " Pull",
                                                               "device-sync " + laptop + " Push"}));

  // Again: the pulled events are known and nothing is announced.
  json::value second = bob.ok("sync_own_device", body({{"deviceId", "dev-a"}}));
  EXPECT_EQ(second.at("pulled_applied").as_int64(), 0);
  EXPECT_EQ(second.at("pulled_duplicate").as_int64(), 2);
  // The list still holds the first run's event, so a size of 1 means the second run added none.
  EXPECT_EQ(events_named(bob, "inbox-changed").size(), 1u);
  auto db = storage::open_db(bob.h.port.active_profile_location());
  ASSERT_TRUE(db);
  // Two rows after two pulls of the same two messages: the repeated ones were recognised, not
  // stored again.
  EXPECT_EQ(*db->count_table_rows("messages"), 2);
}

// The rows share one Party and run in order, each keeping what earlier setups left behind. The
// unreachable case must precede the rows that set device_sync, since it relies on no device
// answering. The locked case comes last because nothing unlocks the profile again.
TEST(DeviceSyncCommands, Refusals) {
  Party bob("Bob", 54);
  add_own_device(bob, "dev-a", test_peer_id(55));
  add_own_device(bob, "dev-off", test_peer_id(56), "disabled_local");
  add_own_device(bob, "dev-bad", "not a peer id");
  const std::string not_active = R"({"code":"internal","message":"device_not_active"})";
  struct Row {
    std::string what;
    std::function<void()> setup;
    std::string device;
    std::string answer;
  };
  std::vector<Row> rows = {
      {"unknown device", [] {}, "dev-none", not_active},
      {"disabled device", [] {}, "dev-off", not_active},
      {"unparsable peer id", [] {}, "dev-bad", test::error_json(core::AppErrorKind::IllegalState)},
      {"unreachable device", [] {}, "dev-a",
       test::error_json(core::AppErrorKind::PeerNotReachable)},
      {"refused by the device",
       [&] {
         // The reason the device gives becomes the message of the internal error word for word.
         bob.h.port.device_sync = [](const p2p::DeviceSyncRequest&) {
           return core::Result<p2p::DeviceSyncResponse>(
               p2p::DeviceSyncResponse{p2p::DeviceSyncRejected{"unknown_device"}});
         };
       },
       "dev-a", R"({"code":"internal","message":"unknown_device"})"},
      {"a push answer to a pull",
       [&] {
         // The acknowledgement is a valid response, but of the wrong kind for the pull that opens
         // a sync, so the command stops there with its own error.
         bob.h.port.device_sync = [](const p2p::DeviceSyncRequest&) {
           return core::Result<p2p::DeviceSyncResponse>(
               p2p::DeviceSyncResponse{p2p::DeviceSyncPushAck{}});
         };
       },
       "dev-a", R"({"code":"internal","message":"unexpected_response"})"},
      {"locked", [&] { bob.h.port.lock(); }, "dev-a",
       test::error_json(core::AppErrorKind::ProfileLocked)},
  };
  for (const auto& row : rows) {
    row.setup();
    test::Answer answer = bob.call("sync_own_device", body({{"deviceId", row.device}}));
    EXPECT_FALSE(answer.ok) << row.what;
    EXPECT_EQ(answer.json, row.answer) << row.what;
  }
}

// With nothing set the mode reads "manual". Matching is case-sensitive: "Nearby" is refused where
// "nearby" is taken.
TEST(DeviceSyncCommands, TheSyncModeTakesExactlyItsTwoValues) {
  Party bob("Bob", 57);
  EXPECT_EQ(json::serialize(bob.ok("get_device_sync_mode")), R"("manual")");
  test::Answer wrong = bob.call("set_device_sync_mode", body({{"mode", "Nearby"}}));
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.json, R"({"code":"internal","message":"invalid_sync_mode"})");
  bob.ok("set_device_sync_mode", body({{"mode", "nearby"}}));
  EXPECT_EQ(json::serialize(bob.ok("get_device_sync_mode")), R"("nearby")");
  // The same reading succeeded just before, so the lock alone accounts for this refusal.
  bob.h.port.lock();
  EXPECT_EQ(bob.call("get_device_sync_mode").json,
            test::error_json(core::AppErrorKind::ProfileLocked));
}

}  // namespace
}  // namespace halvo::api
