// One conversation as both of its sides store it: two real profile databases, each with the
// other as a contact, exchanging sealed envelopes through the real send and receive store paths
// on their own virtual clocks.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversation_fixture.h"
#include "crypto/random.h"
#include "records/envelope_internal.h"
#include "records/envelope_json.h"
#include "records/message_body.h"
#include "storage/chats.h"
#include "storage/contacts.h"
#include "storage/inbound_message.h"
#include "storage/message_reads.h"
#include "storage/messages.h"
#include "storage/sync_journal_fixture.h"

namespace halvo::storage {
namespace {

using namespace std::chrono_literals;
using testing::journal_time;
using testing::make_identity;
using testing::make_invite;
using testing::TestIdentity;

// One side: its profile database, its identity and its direct chat with the other side.
struct Side {
  Side(int own, int other)
      : db(*open_db(dir.path())),
        key(crypto::random_bytes(32)),
        self(make_identity(own)),
        peer(make_identity(other)) {
    auto contact = add_contact_from_invite(db, key, make_invite(peer), "Peer", "pasted", clock);
    EXPECT_TRUE(contact.has_value()) << (contact ? "" : contact.error().debug());
    if (contact) {
      auto made = ensure_direct_chat(db, key, contact->local_id, clock);
      EXPECT_TRUE(made.has_value());
      chat = made ? made->id : std::string();
    }
  }

  // Writes `text` now and gives the envelope that goes to the other side.
  records::MessageEnvelope send(const std::string& id, const std::string& text) {
    const core::Bytes ephemeral = crypto::random_bytes(32);
    const core::Bytes nonce = crypto::random_bytes(12);
    const core::Bytes content_key = crypto::random_bytes(32);
    const records::detail::SealInputs inputs{ephemeral, nonce, id, clock.wall_now()};
    auto envelope = records::detail::seal_message_envelope_with(
        inputs, content_key, self.keys, chat, self.public_key, peer.public_key,
        records::build_plaintext_v2(text, std::nullopt, std::nullopt), "direct_message_envelope");
    EXPECT_TRUE(envelope.has_value());
    auto stored =
        insert_outbound_message(db, key, chat, self.public_key, peer.public_key, text,
                                records::message_envelope_to_json(*envelope), std::nullopt, clock);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().debug());
    return *envelope;
  }
  void receive(const records::MessageEnvelope& envelope) {
    const InboundSender sender{"Peer", peer.peer_id, peer.fingerprint, {}};
    auto applied =
        apply_inbound_message(db, dir.path(), key, self.keys, sender, self.public_key, envelope,
                              records::message_envelope_to_json(envelope), std::nullopt, clock);
    ASSERT_TRUE(applied.has_value()) << applied.error().debug();
    EXPECT_TRUE(applied->stored);
  }
  std::vector<std::string> order() {
    auto listed = list_chat_messages(db, key, chat);
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> ids;
    for (const auto& m : listed ? *listed : std::vector<MessageView>{}) {
      ids.push_back(m.message_id);
    }
    return ids;
  }
  void at(std::chrono::seconds after_noon) { clock.set_wall(journal_time(7200) + after_noon); }

  testing::TempDir dir;
  Storage db;
  core::Bytes key;
  TestIdentity self;
  TestIdentity peer;
  core::ManualClock clock{journal_time(7200)};  // 12:00
  std::string chat;
};

// A writes while B is away; B comes back and writes before A's message reaches it. Both sides
// list the conversation in the order it was written, and keep that order as it goes on.
TEST(ConversationOrderTest, AMessageThatWaitedForTheReceiverIsListedAlikeOnBothSides) {
  Side a(60, 61);
  Side b(61, 60);

  a.at(18min);
  const auto away = a.send("a-1218", "written while B was away");
  b.at(22min);
  const auto back = b.send("b-1222", "B is back");
  a.at(22min + 1s);
  a.receive(back);
  b.at(25min);  // A's outbox reaches B three minutes after B's own message
  b.receive(away);

  const std::vector<std::string> written{"a-1218", "b-1222"};
  EXPECT_EQ(a.order(), written);
  EXPECT_EQ(b.order(), written);

  // The conversation goes on: what was listed keeps its place on both sides.
  a.at(26min);
  const auto next = a.send("a-1226", "and now");
  b.at(26min + 2s);
  b.receive(next);
  const std::vector<std::string> longer{"a-1218", "b-1222", "a-1226"};
  EXPECT_EQ(a.order(), longer);
  EXPECT_EQ(b.order(), longer);
  EXPECT_EQ(b.order(), longer);  // read again: the same
}

}  // namespace
}  // namespace halvo::storage
