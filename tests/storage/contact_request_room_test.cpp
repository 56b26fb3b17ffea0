// A full table of pending contact requests and a clock that steps back, through the real
// inbound path on a real profile database.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "core/base64.h"
#include "core/time.h"
#include "crypto/random.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/contact_request_room.h"
#include "storage/contacts.h"
#include "storage/inbound_message.h"
#include "storage/message_reads.h"
#include "storage/messages.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using namespace std::chrono_literals;
using testing::ProfileDb;

// Builds sealed messages from one stranger and feeds them to apply_inbound_message, which must
// either make room in a full table of pending requests or refuse. The same helpers serve the clock
// case, where messages go in and out while the wall clock is moved. The profile's owner and the
// stranger each have a key pair, made once per fixture, so every message sealed here comes from
// the same sender. Rows are written straight by SQL where a state would take many messages to
// reach, and results are read back by counting rows.
class ContactRequestRoomTest : public ProfileDb {
 public:
  ContactRequestRoomTest()
      : own_(crypto::Ed25519KeyPair::generate()),
        peer_(crypto::Ed25519KeyPair::generate()),
        own_key_(core::base64_encode(own_.public_key())),
        peer_key_(core::base64_encode(peer_.public_key())) {}

  records::MessageEnvelope seal(const std::string& text) {
    auto envelope =
        records::seal_text_message(crypto::random_bytes(32), peer_, "chat", peer_key_, own_key_,
                                   text, "direct_message_envelope", std::nullopt, std::nullopt);
    EXPECT_TRUE(envelope.has_value());
    return *envelope;
  }
  // Passes the envelope both as a record and as its JSON text, made from the same object so that
  // the two agree. Name, peer id and fingerprint are fixed, so repeated calls look like one
  // sender.
  core::Result<InboundMessageOutcome> apply(const records::MessageEnvelope& envelope) {
    const InboundSender sender{"Honest", "12D3KooWHonest", "fp", {}};
    return apply_inbound_message(storage_, profile(), key(), own_, sender, own_key_, envelope,
                                 records::message_envelope_to_json(envelope), std::nullopt, clock_);
  }
  // A positive duration lies in the past: at(1h) is an hour before the fixture's clock, whatever
  // the system time is.
  std::string at(std::chrono::system_clock::duration ago) const {
    return core::format_rfc3339(clock_.wall_now() - ago);
  }
  // 256 pending requests p1 (oldest) .. p256, each with its direct chat chN holding one inbound
  // message mN.
  void fill_table() {
    // Counts from 1 to 256 inside SQLite and is put before each INSERT, so the ids line up across
    // tables: contact p7 has key k7, chat ch7 and message m7.
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) ";
    // The age is 300 - i minutes before the fixture's clock: p1 is 299 minutes old and p256 is 44.
    // The distinct ages make "the oldest" a single row.
    exec(rows +
         "INSERT INTO contacts(id, display_name_encrypted, peer_id, public_key, fingerprint, "
         "known_multiaddrs, trust_status, created_at, updated_at) SELECT 'p' || i, 'n', "
         "'pid' || i, 'k' || i, 'f', '[]', 'pending', strftime('%Y-%m-%dT%H:%M:%S+00:00', '" +
         at(0s) + "', '-' || (300 - i) || ' minutes'), 't' FROM n");
    exec(rows + "INSERT INTO chats(id, chat_type, created_at, updated_at) SELECT 'ch' || i, " +
         "'direct', 't', 't' FROM n");
    exec(rows +
         "INSERT INTO chat_members(id, chat_id, contact_id, public_key, role, created_at) "
         "SELECT 'cm' || i, 'ch' || i, 'p' || i, 'k' || i, 'member', 't' FROM n");
    exec(rows + "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, " +
         "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
         "created_at, display_at) SELECT 'r' || i, 'm' || i, 'ch' || i, 'k' || i, 'inbound', "
         "'b', 'delivered', 'v', 2, 's', 't', 't' FROM n");
  }
  // The row id is 'r' plus the message id, as in fill_table, so an id must not repeat one of m1 to
  // m256 or another added in the same case.
  void add_message(const std::string& chat, const std::string& id, const std::string& direction) {
    exec(
        "INSERT INTO messages(id, message_id, chat_id, sender_public_key, direction, "
        "encrypted_body, status, protocol_version, envelope_version, crypto_suite_version, "
        "created_at, display_at) VALUES ('r" +
        id + "', '" + id + "', '" + chat + "', 'k', '" + direction +
        "', 'b', 'delivered', 'v', 2, 's', 't', 't')");
  }
  std::string count(const std::string& table, const std::string& where = "1") {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  // The key pairs stand before the encoded keys because the constructor derives the second two
  // from the first two, and members are initialised in this order.
  crypto::Ed25519KeyPair own_;
  crypto::Ed25519KeyPair peer_;
  std::string own_key_;
  std::string peer_key_;
};

// Which request gives way to a new one when the table is full; none keeps the limit's refusal.
TEST_F(ContactRequestRoomTest, AFullTableGivesWayOnlyToAnUnansweredOneMessageOrExpiredRequest) {
  // One state of the full table: setup changes it after the fill, and gives_way names the request
  // that must go, or is empty when the new one must be refused.
  struct Row {
    const char* name;
    std::function<void(ContactRequestRoomTest&)> setup;
    std::optional<std::string> gives_way;
  };
  // With two inbound messages everywhere, no request is left that sent just one, so only expiry
  // can still make room.
  const auto everyone_sent_two = [](ContactRequestRoomTest& t) {
    for (int i = 1; i <= 256; ++i) {
      t.add_message("ch" + std::to_string(i), "second" + std::to_string(i), "inbound");
    }
  };
  // Puts p100 one hour past the lifetime. It is not among the first by number, so its removal
  // cannot be mistaken for that of the oldest seeded row.
  const auto p100_expired = [](ContactRequestRoomTest& t) {
    t.exec("UPDATE contacts SET created_at = '" + t.at(kContactRequestLifetime + 1h) +
           "' WHERE id = 'p100'");
  };
  // A request may go if it is unanswered and either sent exactly one message or has expired. When
  // p1 has two messages, a reply or none at all, the choice passes to p2. Expiry lets p100 go
  // despite its two messages, but a reply protects it even then.
  const std::vector<Row> rows = {
      {"every request sent one message: the oldest goes", [](auto&) {}, "p1"},
      {"the oldest sent a second message",
       [](auto& t) { t.add_message("ch1", "again", "inbound"); }, "p2"},
      {"the oldest was answered", [](auto& t) { t.add_message("ch1", "reply", "outbound"); }, "p2"},
      {"the oldest lost its history",
       [](auto& t) {
         t.exec(
             "DELETE FROM messages WHERE "
             "chat_id = 'ch1'");
       },
       "p2"},
      {"every request sent two messages", everyone_sent_two, std::nullopt},
      {"every request sent two, one has expired",
       [&](auto& t) {
         everyone_sent_two(t);
         p100_expired(t);
       },
       "p100"},
      {"the expired one was answered",
       [&](auto& t) {
         everyone_sent_two(t);
         p100_expired(t);
         t.add_message("ch100", "reply", "outbound");
       },
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows that refer to others go first. Clearing contacts also removes the stranger stored by
    // the case before, who would otherwise no longer be a new request.
    exec("DELETE FROM messages");
    exec("DELETE FROM chat_members");
    exec("DELETE FROM chats");
    exec("DELETE FROM contacts");
    fill_table();
    row.setup(*this);
    // Taken after setup, since some setups add or delete messages.
    const std::string messages_before = count("messages");

    auto outcome = apply(seal("hello, it's me"));
    if (!row.gives_way) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), core::AppErrorKind::PendingContactLimit);
      // A refusal must change nothing: still 256 pending requests, and neither a message lost nor
      // the new one stored.
      EXPECT_EQ(count("contacts", "trust_status = 'pending'"), "256");
      EXPECT_EQ(count("messages"), messages_before);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    EXPECT_TRUE(outcome->stored);
    ASSERT_TRUE(outcome->contact_request.has_value());
    // One out and one in keeps the count at 256. As the stranger is one of them, 255 of the seeded
    // requests remain, so exactly one was removed.
    EXPECT_EQ(count("contacts", "trust_status = 'pending'"), "256");
    EXPECT_EQ(count("contacts", "public_key = '" + peer_key_ + "'"), "1");
    const std::string gone = *row.gives_way;
    // The number is shared between the ids: "p100" without its first letter gives "100", and so
    // chat "ch100".
    const std::string chat = "ch" + gone.substr(1);
    EXPECT_EQ(count("contacts", "id = '" + gone + "'"), "0");
    EXPECT_EQ(count("chats", "id = '" + chat + "'"), "0");
    EXPECT_EQ(count("chat_members", "chat_id = '" + chat + "'"), "0");
    EXPECT_EQ(count("messages", "chat_id = '" + chat + "'"), "0");
    // Of the three candidates used in the table, the two not named must still be there.
    EXPECT_EQ(count("contacts", "id IN ('p1', 'p2', 'p100') AND id != '" + gone + "'"), "2");
  }
}

// The local clock ran two days ahead, then was set right: what was written after the fix, sent
// or received, is shown after what was written before it, and every stamp stays what the clock
// said when it was taken.
TEST_F(ContactRequestRoomTest, HistoryKeepsItsOrderWhenTheLocalClockStepsBack) {
  const auto right = clock_.wall_now();
  clock_.set_wall(right + 48h);
  auto first_in = apply(seal("sent while your clock was wrong"));
  ASSERT_TRUE(first_in.has_value()) << first_in.error().debug();
  const std::string chat = first_in->message.chat_id;
  // Uses the chat that the inbound message opened, at the same wall time of +48h, so both kinds of
  // message hold a stamp from the wrong clock.
  auto first_out =
      insert_outbound_message(storage_, key(), chat, own_key_, peer_key_, "answered at +2 days",
                              testing::envelope_json("o1"), std::nullopt, clock_);
  ASSERT_TRUE(first_out.has_value()) << first_out.error().debug();

  // From here the clock reads almost two days less than the stamps already stored.
  clock_.set_wall(right + 1min);
  auto later_in = apply(seal("after the fix"));
  ASSERT_TRUE(later_in.has_value()) << later_in.error().debug();
  clock_.set_wall(right + 2min);
  auto later_out =
      insert_outbound_message(storage_, key(), chat, own_key_, peer_key_, "after the fix too",
                              testing::envelope_json("o2"), std::nullopt, clock_);
  ASSERT_TRUE(later_out.has_value()) << later_out.error().debug();

  auto listed = list_chat_messages(storage_, key(), chat);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> order;
  for (const auto& m : *listed) {
    order.push_back(m.text);
  }
  // Sorted by the clock's own stamps, the messages of +1 and +2 minutes would come before those of
  // +48 hours; the expected order is that of writing.
  EXPECT_EQ(order,
            (std::vector<std::string>{"sent while your clock was wrong", "answered at +2 days",
                                      "after the fix", "after the fix too"}));
  // The correction touches only the place in the chat: created_at and received_at keep the true
  // reading of +2 and +1 minutes.
  EXPECT_EQ(later_out->created_at, core::format_rfc3339(right + 2min));
  EXPECT_EQ(later_in->message.received_at, core::format_rfc3339(right + 1min));
  // The value returned on insert must equal the one read back from the list, or a message would
  // move once the chat is loaded again.
  EXPECT_EQ(later_out->display_at, (*listed)[3].display_at);
  // With the clock right all along nothing moves: a sent message is shown at its own time.
  clock_.set_wall(right + 72h);
  auto normal = insert_outbound_message(storage_, key(), chat, own_key_, peer_key_, "normal",
                                        testing::envelope_json("o3"), std::nullopt, clock_);
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->display_at, normal->created_at);
}

}  // namespace
}  // namespace halvo::storage
