/*
 * Runs mark_chat_read against a profile database that holds a direct chat and a group sharing one
 * contact. The tests insert message rows by SQL, mark a chat through the fixture, and then compare
 * the returned target, the read_at values and the sync journal. A target names the messages just
 * marked and where the contact can be reached. A call that succeeds without one means there was
 * nothing to mark or nobody to tell, and the last test separates the two by looking at read_at.
 */
#include "storage/chat_read_marking.h"

#include <gtest/gtest.h>

#include "crypto/storage_crypto.h"
#include "records/sync_event.h"
#include "storage/sync_journal.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using testing::ProfileDb;

class ChatReadMarkingTest : public ProfileDb {
 protected:
  ChatReadMarkingTest() {
    exec(
        "INSERT INTO chats(id, chat_type, created_at, updated_at) VALUES "
        "('direct', 'direct', 't', 't'), ('group', 'group', 't', 't')");
    exec(
        "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
        "known_multiaddrs, trust_status, created_at, updated_at) VALUES ('c1', 'n', "
        "'12D3KooWPeer', 'peer-key', 'f', '[\"/ip4/192.0.2.7/tcp/4001\"]', 'verified', 't', 't')");
    exec(
        "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) VALUES "
        "('cm1', 'direct', 'c1', 'peer-key', 'member', 't'), "
        "('cm2', 'group', 'c1', 'peer-key', 'member', 't')");
  }
  // read_at goes into the statement as raw SQL, so a text value must bring its own quotes, as in
  // "'before'", while the default is the bare word NULL.
  void message(const std::string& id, const std::string& chat, const std::string& direction,
               const std::string& created, const std::string& read_at = "NULL") {
    exec(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at, read_at) VALUES ('" +
        id + "', '" + id + "', '" + chat + "', 'peer-key', '" + direction +
        "', 'x', 'delivered', 'p', 2, 'c', '" + created + "', " + read_at + ")");
  }
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // there is a receipt to send.
  core::Result<std::optional<ReadReceiptTarget>> mark(const std::string& chat) {
    return mark_chat_read(storage_, key(), chat, "own-key", clock_);
  }
};

TEST_F(ChatReadMarkingTest, MarksUnreadInboundAndRecordsTheNewestPosition) {
  message("old", "direct", "inbound", "2026-03-01T08:00:00+00:00");
  // Already read, yet created at 09:30, after the newest unread message at 09:00. The journalled
  // position must be 09:30, so it is taken over the read inbound messages and not just over those
  // marked now. The outbound message at 09:45 must not push it further.
  message("earlier-read", "direct", "inbound", "2026-03-01T09:30:00+00:00", "'before'");
  message("new", "direct", "inbound", "2026-03-01T09:00:00+00:00");
  message("mine", "direct", "outbound", "2026-03-01T09:45:00+00:00");
  auto target = mark("direct");
  ASSERT_TRUE(target.has_value()) << target.error().debug();
  ASSERT_TRUE(target->has_value());
  auto ids = (*target)->message_ids;
  // Sorted because the order of the ids is not part of what is promised.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ((*target)->peer_id, "12D3KooWPeer");
  EXPECT_FALSE((*target)->dial_addrs.empty());
  EXPECT_EQ(scalar("SELECT read_at FROM messages WHERE message_id = 'old'"),
            "2026-03-01T10:00:00+00:00");
  // An earlier read time is kept, and an outbound message gets none.
  EXPECT_EQ(scalar("SELECT read_at FROM messages WHERE message_id = 'earlier-read'"), "before");
  EXPECT_EQ(scalar("SELECT read_at FROM messages WHERE message_id = 'mine'"), "<null>");

  auto page = list_sync_journal(storage_, key(), {}, 10, 1 << 20);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->events.size(), 1u);
  // The journal names the conversation by the contact's public key, not by the local chat id
  // "direct".
  EXPECT_EQ(page->events[0].conversation_key, "peer-key");
  auto event = records::ReadStateEvent::deserialize(page->events[0].payload_json);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->up_to_created_at, "2026-03-01T09:30:00+00:00");

  // Nothing unread: no target and no journal entry.
  auto again = mark("direct");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_journal"), "1");
}

TEST_F(ChatReadMarkingTest, NoTargetForGroupsUnknownChatsAndNonContacts) {
  message("g1", "group", "inbound", "t1");
  // A group and a chat that does not exist both count as success without a target, and the group's
  // message stays unread.
  for (const std::string chat : {"group", "missing"}) {
    auto target = mark(chat);
    ASSERT_TRUE(target.has_value());
    EXPECT_FALSE(target->has_value());
  }
  EXPECT_EQ(scalar("SELECT read_at FROM messages WHERE message_id = 'g1'"), "<null>");

  // Addresses that cannot be parsed cost just the addresses: the target still comes back, with an
  // empty dial list.
  exec("UPDATE contacts SET known_multiaddrs = 'not json'");
  message("d1", "direct", "inbound", "t2");
  auto bad_json = mark("direct");
  ASSERT_TRUE(bad_json.has_value()) << bad_json.error().debug();
  ASSERT_TRUE(bad_json->has_value());
  EXPECT_TRUE((*bad_json)->dial_addrs.empty());

  // With no contact behind the member there is nobody to tell, but the message is marked all the
  // same. A new message is needed here because d1 was marked by the call before.
  exec("UPDATE chat_members SET contact_id = NULL");
  message("d2", "direct", "inbound", "t3");
  auto no_contact = mark("direct");
  ASSERT_TRUE(no_contact.has_value());
  EXPECT_FALSE(no_contact->has_value());
  EXPECT_EQ(scalar("SELECT read_at IS NOT NULL FROM messages WHERE message_id = 'd2'"), "1");
}

}  // namespace
}  // namespace halvo::storage
